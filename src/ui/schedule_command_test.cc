/*
 * Runs the hestrel binary as a shell user would, against a temporary workspace with the time zone
 * fixed. It adds three schedules and checks the Chinese wording of the add and list output. Every
 * bad invocation must exit with 1, put its message on standard error and leave schedules.json
 * unchanged byte for byte. It then removes a schedule and checks that a corrupt schedules file is
 * reported and left untouched.
 */
#include <gtest/gtest.h>

#include <regex>

#include "run_binary.h"
#include "workspace.h"

namespace {

using testing_support::ReadText;
using testing_support::RunHestrel;
using testing_support::TempDir;

// As a new operator would: add, list in Chinese words, refuse bad input, remove.
TEST(ScheduleCommand, AddListAndRemoveFromTheShell) {
  TempDir dir;
  // HESTREL_HOME points the binary at the temporary directory. TZ fixes the local hour, so "0 4 *
  // * *" always shows 04:00.
  testing_support::RunOptions options{.env = {{"HESTREL_HOME", dir.path()}, {"TZ", "Asia/Shanghai"}}};
  // Prefixes "schedule" so that each case lists only the subcommand's own arguments.
  auto run = [&](std::vector<std::string> args) {
    args.insert(args.begin(), "schedule");
    return RunHestrel(args, options);
  };
  auto r = run({"list"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("还没有计划任务"), std::string::npos) << r.out;

  r = run({"add", "nightly", "0 4 * * *", "backup", "--keep", "7"});
  EXPECT_EQ(r.status, 0) << r.err;
  // The date depends on the day the test runs, so only its digit pattern is matched.
  EXPECT_TRUE(std::regex_search(r.out, std::regex("已添加计划 nightly: 每天 04:00，备份（保留 7 份）。下次运行: "
                                                  "\\d{4}-\\d{2}-\\d{2} 04:00\n")))
      << r.out;
  r = run({"add", "daily-restart", "30 5 * * *", "restart", "--in", "300"});
  EXPECT_EQ(r.status, 0) << r.err;
  r = run({"add", "greet", "0 */2 * * *", "command", "say", "大家好", "--only-when", "online"});
  EXPECT_EQ(r.status, 0) << r.err;

  // This snapshot is taken after the three adds, and it must still match after all the failing
  // commands.
  std::string before = *ReadText(dir / "schedules.json");
  // Each case is matched as a substring of standard error, so some cases give only a distinctive
  // fragment. The 40000-character command only has to fail with some error.
  struct Bad {
    std::vector<std::string> args;
    const char* says;
  } bad[] = {
      {{"add", "x", "61 * * * *", "backup"}, "错误: 无效的计划表达式 \"61 * * * *\": 分钟 61 超出范围 0-59\n"},
      {{"add", "x", "* * * * * *", "backup"}, "应为 5 个字段"},
      {{"add", "x", "*/0 * * * *", "backup"}, "步长不能为 0"},
      {{"add", "x", "0 4 * * *", "reboot"}, "未知的动作 \"reboot\""},
      {{"add", "nightly", "0 5 * * *", "verify"}, "错误: 已有名为 nightly 的计划\n"},
      {{"add", "x", "0 4 * * *", "command", std::string(40000, 'a')}, "错误: "},
      {{"remove", "nothing"}, "错误: 没有名为 nothing 的计划\n"},
      {{"frobnicate"}, "用法: hestrel schedule add"},
      {{}, "用法: hestrel schedule add"},
  };
  for (const Bad& b : bad) {
    r = run(b.args);
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_NE(r.err.find(b.says), std::string::npos) << r.err;
  }
  EXPECT_EQ(*ReadText(dir / "schedules.json"), before);

  r = run({"list"});
  EXPECT_EQ(r.status, 0) << r.err;
  // A list entry is two spaces, the name, the readable cron, the cron text in full-width
  // parentheses and the action. The next-run line follows, indented four spaces.
  EXPECT_NE(r.out.find("  nightly  每天 04:00（0 4 * * *）  备份（保留 7 份）\n    下次运行: "), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("  daily-restart  每天 05:30（30 5 * * *）  重启（倒计时 300 秒）\n"), std::string::npos);
  EXPECT_NE(r.out.find("  greet  每 2 小时（0 */2 * * *）  执行命令: say 大家好，仅在有玩家在线时\n"), std::string::npos);
  // None of the schedules has run yet.
  EXPECT_NE(r.out.find("    上次运行: 从未运行\n"), std::string::npos);

  r = run({"remove", "greet"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("已删除计划 greet。"), std::string::npos);
  r = run({"list"});
  // After removal the name appears nowhere in the list.
  EXPECT_EQ(r.out.find("greet"), std::string::npos);

  // A broken file is named, and nothing is lost.
  testing_support::WriteText(dir / "schedules.json", "{\"schedules\": [oops");
  // The failing list exits with 1, names the file's full path and leaves the broken text as it
  // was.
  r = run({"list"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("计划文件 " + dir.path() + "/schedules.json 有误: 不是有效的 JSON"), std::string::npos) << r.err;
  EXPECT_EQ(*ReadText(dir / "schedules.json"), "{\"schedules\": [oops");
}

}  // namespace
