/*
 * Checks the order of a restart: stop, the step line, a 3000 ms pause, then start. When the stop
 * fails, only stop is recorded.
 */
#include "ops/restart.h"

#include <gtest/gtest.h>

#include "recording_reporter.h"

namespace {

using testing_support::FakeServer;
using testing_support::RecordingReporter;

TEST(RestartOp, StopsPausesThenStartsAndNothingStartsAfterAFailedStop) {
  struct Case {
    Status stop;
    std::vector<std::string> lines;
  };
  for (const Case& c : std::vector<Case>{
           {Status(), {"stop", "step: 服务器已关闭，3 秒后重启...", "slept 3000", "start"}},
           {Status::Error("服务器未在运行"), {"stop"}},
       }) {
    FakeServer server;
    RecordingReporter reporter;
    // The fake's stop records itself into the reporter's list, so the order across stop, sleep and
    // start is checked in one vector.
    server.stop = [&] {
      reporter.lines.push_back("stop");
      return c.stop;
    };
    Status s = RestartServer(
        Config{}, server, reporter, [&] { reporter.lines.push_back("start"); },
        [&](std::chrono::milliseconds d) { reporter.lines.push_back("slept " + std::to_string(d.count())); });
    EXPECT_EQ(s.ok(), c.stop.ok());
    EXPECT_EQ(reporter.lines, c.lines) << c.stop.message();
  }
}

}  // namespace
