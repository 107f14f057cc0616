/*
 * Checks that decoding undoes encoding for both kinds of report, and that any text which is
 * neither a whole OK line nor begins with "ERR " decodes as the unexpected-end error.
 */
#include "server/launch.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(LaunchReport, BothEndsAgree) {
  Result<pid_t> ok = DecodeLaunchReport(EncodeLaunchOk(4242));
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(*ok, 4242);
  Result<pid_t> err = DecodeLaunchReport(EncodeLaunchError("找不到 java"));
  ASSERT_FALSE(err.ok());
  EXPECT_EQ(err.status().message(), "启动失败: 找不到 java");
}

TEST(LaunchReport, WhatIsNoReportIsAnUnexpectedEnd) {
  const char* reports[] = {
      "", "OK", "OK \n", "OK 12", "OK 0\n", "OK -3\n", "OK 12x\n", "OK 99999999999\n", "ERR", "hello"};
  for (const char* r : reports) {
    Result<pid_t> got = DecodeLaunchReport(r);
    ASSERT_FALSE(got.ok()) << r;
    EXPECT_EQ(got.status().message(), "启动失败: 后台进程意外退出") << r;
  }
  // An error with an empty message is still the supervisor's error.
  EXPECT_EQ(DecodeLaunchReport("ERR ").status().message(), "启动失败: ");
}

}  // namespace
