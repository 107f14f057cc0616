/*
 * Checks the schedule store against real files in temporary workspaces. It covers the round trip
 * of added schedules, the 0600 mode, removal, duplicate refusal, broken hand-edited files that
 * must stay untouched, and the separate last-run records.
 */
#include "schedule/schedule_store.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "workspace.h"

namespace {

using testing_support::ReadText;
using testing_support::TempDir;
using testing_support::WriteText;

// Builds a schedule through the same argument parser the command line uses. A parse failure is
// reported as a test failure, not an abort.
Schedule Make(const char* name, const char* cron, std::vector<std::string> args) {
  Result<Schedule> s = ParseSchedule(name, cron, args);
  EXPECT_TRUE(s.ok()) << s.message();
  return *s;
}

TEST(ScheduleStore, AddedSchedulesComeBackAsTheyWereInAPrivateFile) {
  TempDir root;
  std::vector<Schedule> want = {
      Make("nightly", "0 4 * * *", {"backup", "--keep", "7"}),
      Make("daily-restart", "30 5 * * *", {"restart", "--in", "300", "--when-empty"}),
      Make("greet", "*/15 * * * *", {"command", "say", "你好", "--only-when", "online"}),
      Make("check", "0 6 * * sun", {"verify"}),
      Make("halt", "0 2 1 * *", {"stop", "--only-when", "empty"}),
  };
  // Each add reloads and rewrites the file under the lock, so five adds also exercise appending to
  // an existing file.
  for (const Schedule& s : want) ASSERT_TRUE(AddSchedule(root.path(), s).ok());
  Result<std::vector<Schedule>> got = LoadSchedules(SchedulesFile(root.path()));
  ASSERT_TRUE(got.ok()) << got.message();
  // Equality covers every field, so options such as keep, in, whenEmpty, command and onlyWhen must
  // survive encoding and decoding.
  EXPECT_EQ(*got, want);
  struct stat st;
  ASSERT_EQ(stat(SchedulesFile(root.path()).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600);
  // The cron is stored as its text, formatted with the two-space indent.
  EXPECT_NE(ReadText(SchedulesFile(root.path()))->find("\"cron\": \"0 4 * * *\""), std::string::npos);

  ASSERT_TRUE(RemoveSchedule(root.path(), "greet").ok());
  // "greet" was the third entry, so index 2 is removed and the order of the rest is kept.
  want.erase(want.begin() + 2);
  EXPECT_EQ(*LoadSchedules(SchedulesFile(root.path())), want);
  // A second removal finds nothing and names the schedule in the error.
  EXPECT_EQ(RemoveSchedule(root.path(), "greet").message(), "没有名为 greet 的计划");
}

TEST(ScheduleStore, AMissingFileIsNoSchedules) {
  TempDir root;
  Result<std::vector<Schedule>> got = LoadSchedules(SchedulesFile(root.path()));
  ASSERT_TRUE(got.ok());
  EXPECT_TRUE(got->empty());
  // An object without "schedules" decodes to an empty list.
  EXPECT_TRUE(DecodeSchedules("{}")->empty());
}

TEST(ScheduleStore, ADuplicateNameIsRefusedAndNothingChanges) {
  TempDir root;
  ASSERT_TRUE(AddSchedule(root.path(), Make("nightly", "0 4 * * *", {"backup"})).ok());
  std::string before = *ReadText(SchedulesFile(root.path()));
  // Same name, different cron and action: refused by name alone, and the file stays byte-for-byte
  // unchanged.
  Status s = AddSchedule(root.path(), Make("nightly", "0 5 * * *", {"verify"}));
  EXPECT_EQ(s.message(), "已有名为 nightly 的计划");
  EXPECT_EQ(*ReadText(SchedulesFile(root.path())), before);
}

// A hand-edited file with a mistake: an error naming the file and the
// schedule, and nothing written over it by the next add or remove.
TEST(ScheduleStore, ABrokenFileIsAnErrorNamingItNeverALoss) {
  // Each case pairs file text with a fragment of the expected error. The full message must also
  // start with the file-naming prefix.
  struct Case {
    const char* content;
    const char* says;
  } cases[] = {
      {"", "不是有效的 JSON"},
      {"{\"schedules\": [", "不是有效的 JSON"},
      {"[]", "应为一个含 \"schedules\" 列表的对象"},
      {"{\"schedule\": []}", "未知的键 \"schedule\""},
      {"{\"schedules\": {}}", "\"schedules\" 应为列表"},
      {"{\"schedules\": [1]}", "第 1 个计划: 应为一个对象"},
      {"{\"schedules\": [{\"name\": \"a\", \"cron\": \"0 4 * * *\", \"action\": \"backup\"},"
       " {\"name\": \"b\", \"cron\": \"61 * * * *\", \"action\": \"backup\"}]}",
       "第 2 个计划（b）: 无效的计划表达式 \"61 * * * *\": 分钟 61 超出范围 0-59"},
      {"{\"schedules\": [{\"name\": \"a\", \"cron\": \"0 4 * * *\", \"action\": \"reboot\"}]}", "未知的动作 \"reboot\""},
      {"{\"schedules\": [{\"name\": \"a\", \"cron\": \"0 4 * * *\"}]}", "缺少 \"action\""},
      {"{\"schedules\": [{\"cron\": \"0 4 * * *\", \"action\": \"backup\"}]}", "缺少 \"name\""},
      {"{\"schedules\": [{\"name\": \"a b\", \"cron\": \"0 4 * * *\", \"action\": \"backup\"}]}", "计划名 \"a b\" 无效"},
      {"{\"schedules\": [{\"name\": \"a\", \"cron\": \"0 4 * * *\", \"action\": \"backup\", \"onlyWhn\": \"online\"}]}",
       "未知的键 \"onlyWhn\""},
      {"{\"schedules\": [{\"name\": \"a\", \"cron\": \"0 4 * * *\", \"action\": \"backup\", \"keep\": \"7\"}]}",
       "\"keep\" 应为整数"},
      {"{\"schedules\": [{\"name\": \"a\", \"cron\": \"0 4 * * *\", \"action\": \"verify\", \"in\": 5}]}",
       "in 和 whenEmpty 只用于 restart 和 stop"},
      {"{\"schedules\": [{\"name\": \"a\", \"cron\": \"0 4 * * *\", \"action\": \"command\", \"command\": \"a\\nstop\"}]}",
       "命令只能是一行"},
      {"{\"schedules\": [{\"name\": \"a\", \"cron\": \"0 4 * * *\", \"action\": \"stop\", \"onlyWhen\": \"never\"}]}",
       "\"onlyWhen\" 应为 \"online\" 或 \"empty\""},
      {"{\"schedules\": [{\"name\": \"a\", \"cron\": \"0 4 * * *\", \"action\": \"backup\"},"
       " {\"name\": \"a\", \"cron\": \"0 5 * * *\", \"action\": \"backup\"}]}",
       "第 2 个计划（a）: 计划名重复"},
  };
  for (const Case& c : cases) {
    TempDir root;
    std::string path = SchedulesFile(root.path());
    WriteText(path, c.content);
    Result<std::vector<Schedule>> got = LoadSchedules(path);
    ASSERT_FALSE(got.ok()) << c.content;
    EXPECT_EQ(got.message().rfind("计划文件 " + path + " 有误: ", 0), 0u) << got.message();
    EXPECT_NE(got.message().find(c.says), std::string::npos) << got.message();
    // The add and the remove must both fail on the broken file, and the file must still hold
    // exactly what was written.
    EXPECT_FALSE(AddSchedule(root.path(), Make("new", "0 4 * * *", {"backup"})).ok());
    EXPECT_FALSE(RemoveSchedule(root.path(), "a").ok());
    EXPECT_EQ(*ReadText(path), c.content);
  }
  // A file that cannot be read is an error too (a folder in its place).
  TempDir root;
  // A directory in the file's place makes the read fail with something other than ENOENT.
  ASSERT_EQ(mkdir(SchedulesFile(root.path()).c_str(), 0700), 0);
  Result<std::vector<Schedule>> got = LoadSchedules(SchedulesFile(root.path()));
  ASSERT_FALSE(got.ok());
  EXPECT_NE(got.message().find("无法读取计划文件 " + SchedulesFile(root.path())), std::string::npos);
}

TEST(ScheduleStore, LastRunsAreKeptApartAndGoWithTheirSchedule) {
  TempDir root;
  ASSERT_TRUE(AddSchedule(root.path(), Make("nightly", "0 4 * * *", {"backup"})).ok());
  ASSERT_TRUE(AddSchedule(root.path(), Make("check", "0 6 * * *", {"verify"})).ok());
  std::string definitions = *ReadText(SchedulesFile(root.path()));
  // A reason with a newline checks that the stored record is made one line.
  LastRun failed{1780000000, RunOutcome::Failed, "磁盘空间不足\n第二行"};
  LastRun skipped{1780000100, RunOutcome::Skipped, "无玩家在线"};
  ASSERT_TRUE(RecordLastRun(root.path(), "nightly", failed).ok());
  ASSERT_TRUE(RecordLastRun(root.path(), "check", skipped).ok());
  // A second record for "check" replaces the skipped one, so the map holds two entries, not three.
  ASSERT_TRUE(RecordLastRun(root.path(), "check", {1780000200, RunOutcome::Succeeded, ""}).ok());
  std::map<std::string, LastRun> runs = LoadLastRuns(LastRunsFile(root.path()));
  ASSERT_EQ(runs.size(), 2u);
  EXPECT_EQ(runs["nightly"], (LastRun{1780000000, RunOutcome::Failed, "磁盘空间不足 第二行"}));
  EXPECT_EQ(runs["check"], (LastRun{1780000200, RunOutcome::Succeeded, ""}));
  // Runs never touch the definitions.
  EXPECT_EQ(*ReadText(SchedulesFile(root.path())), definitions);
  struct stat st;
  ASSERT_EQ(stat(LastRunsFile(root.path()).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600);
  // Removing a schedule also drops its last-run entry.
  ASSERT_TRUE(RemoveSchedule(root.path(), "nightly").ok());
  EXPECT_EQ(LoadLastRuns(LastRunsFile(root.path())).count("nightly"), 0u);
  // Damaged lines read as no record.
  WriteText(LastRunsFile(root.path()), "check=x ok\nnightly=5 exploded\ngarbage\nother=7 missed\n");
  runs = LoadLastRuns(LastRunsFile(root.path()));
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs["other"], (LastRun{7, RunOutcome::Missed, ""}));
}

}  // namespace
