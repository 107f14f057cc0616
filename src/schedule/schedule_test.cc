/*
 * Checks that the command-line words for a schedule parse into the expected action and options,
 * described in Chinese. Each parsed schedule must also pass CheckSchedule, and each bad input must
 * fail with a message that names the problem.
 */
#include "schedule/schedule.h"

#include <gtest/gtest.h>

namespace {

using Words = std::vector<std::string>;

// Each case's args must parse, describe themselves as given, and pass CheckSchedule, the same
// check a loaded file gets.
TEST(ScheduleArgs, ReadsEachActionWithItsOptions) {
  struct Case {
    Words args;
    const char* words;  // DescribeAction
  } cases[] = {
      {{"backup"}, "备份"},
      {{"backup", "--keep", "7"}, "备份（保留 7 份）"},
      {{"backup", "--keep", "0"}, "备份（全部保留）"},
      {{"restart"}, "重启"},
      {{"restart", "--in", "300"}, "重启（倒计时 300 秒）"},
      {{"restart", "--when-empty", "--in", "60"}, "重启（等玩家离开、倒计时 60 秒）"},
      {{"stop", "--in", "0"}, "关闭服务器"},
      {{"verify"}, "校验最新备份"},
      {{"verify", "--only-when", "online"}, "校验最新备份，仅在有玩家在线时"},
      {{"backup", "--only-when", "empty", "--keep", "3"}, "备份（保留 3 份），仅在无玩家在线时"},
      {{"command", "say", "服务器将在", "5", "分钟后备份"}, "执行命令: say 服务器将在 5 分钟后备份"},
      {{"command", "say hi"}, "执行命令: say hi"},
      {{"command", "--only-when", "online", "say", "hi"}, "执行命令: say hi，仅在有玩家在线时"},
      {{"command", "say hi", "--only-when", "empty"}, "执行命令: say hi，仅在无玩家在线时"},
      {{"command", "--", "say", "--only-when", "empty"}, "执行命令: say --only-when empty"},
  };
  for (const Case& c : cases) {
    Result<Schedule> s = ParseSchedule("nightly", "0 4 * * *", c.args);
    ASSERT_TRUE(s.ok()) << c.args[0] << ": " << s.message();
    EXPECT_EQ(DescribeAction(*s), c.words);
    EXPECT_TRUE(CheckSchedule(*s).ok()) << CheckSchedule(*s).message();
  }
  // Extra spaces in the cron are collapsed to single spaces, and keep stays unset when not given.
  Result<Schedule> s = ParseSchedule("daily-restart", " 30  5 * * * ", {"restart", "--in", "300"});
  ASSERT_TRUE(s.ok());
  EXPECT_EQ(s->cron, "30 5 * * *");
  EXPECT_EQ(s->action, ScheduleAction::Restart);
  EXPECT_EQ(s->inSeconds, 300);
  EXPECT_FALSE(s->keep);
}

// Each case must fail, with its fragment found in the message, whether the bad part is the cron,
// the action, an option or the name.
TEST(ScheduleArgs, RefusesBadInputSayingWhat) {
  struct Case {
    const char* name;
    const char* cron;
    Words args;
    const char* says;
  } cases[] = {
      {"nightly", "61 * * * *", {"backup"}, "分钟 61 超出范围 0-59"},
      {"nightly", "* * * * * *", {"backup"}, "应为 5 个字段"},
      {"nightly", "*/0 * * * *", {"backup"}, "步长不能为 0"},
      {"nightly", "", {"backup"}, "计划表达式为空"},
      {"nightly", "0 4 * * *", {}, "缺少动作"},
      {"nightly", "0 4 * * *", {"reboot"}, "未知的动作 \"reboot\""},
      {"nightly", "0 4 * * *", {"backup", "--keep"}, "--keep 后应为 0 到"},
      {"nightly", "0 4 * * *", {"backup", "--keep", "-1"}, "--keep 后应为 0 到"},
      {"nightly", "0 4 * * *", {"backup", "--keep", "x"}, "--keep 后应为"},
      {"nightly", "0 4 * * *", {"backup", "--in", "5"}, "动作 backup 不接受参数 \"--in\""},
      {"nightly", "0 4 * * *", {"restart", "--in", "3601"}, "--in 后应为 0 到 3600"},
      {"nightly", "0 4 * * *", {"restart", "--keep", "1"}, "不接受参数 \"--keep\""},
      {"nightly", "0 4 * * *", {"verify", "now"}, "动作 verify 不接受参数"},
      {"nightly", "0 4 * * *", {"stop", "--only-when", "sometimes"}, "--only-when 后应为 online"},
      {"nightly", "0 4 * * *", {"stop", "--only-when"}, "--only-when 后应为 online"},
      {"nightly", "0 4 * * *", {"command"}, "缺少要发送给服务器的命令"},
      {"nightly", "0 4 * * *", {"command", "--only-when", "online"}, "缺少要发送给服务器的命令"},
      {"nightly", "0 4 * * *", {"command", "say hi\nstop"}, "命令只能是一行"},
      {"", "0 4 * * *", {"backup"}, "计划名 \"\" 无效"},
      {"a b", "0 4 * * *", {"backup"}, "只能用字母、数字、- 和 _"},
      {"../x", "0 4 * * *", {"backup"}, "无效"},
      {"夜间", "0 4 * * *", {"backup"}, "无效"},
      {"x=y", "0 4 * * *", {"backup"}, "无效"},
      {"a\nb", "0 4 * * *", {"backup"}, "计划名 \"a\\x0ab\" 无效"},
      {"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa", "0 4 * * *", {"backup"}, "最多 40 个字符"},
  };
  for (const Case& c : cases) {
    Result<Schedule> s = ParseSchedule(c.name, c.cron, c.args);
    ASSERT_FALSE(s.ok()) << c.name << " " << c.cron;
    EXPECT_NE(s.message().find(c.says), std::string::npos) << c.cron << " -> " << s.message();
  }
  // Letters, digits, "-" and "_" mixed in one name are accepted.
  EXPECT_TRUE(ParseSchedule("Nightly_backup-2", "0 4 * * *", {"backup"}).ok());
}

}  // namespace
