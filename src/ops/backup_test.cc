/*
 * Tests the backup action against a fake server in a temporary workspace: a stopped server is
 * copied with no question, a running one is asked first and has its saving held around the copy,
 * refusals leave no backup folder, and keep prunes the oldest. Each test builds a fresh
 * BackupFixture and calls Backup with a fixed now, so the folder name can be predicted. It then
 * checks the result, the reporter's recorded lines, the fake server's holds and the backups
 * folder.
 */
#include "ops/backup.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "recording_reporter.h"
#include "workspace.h"

namespace {

using testing_support::FakeServer;
using testing_support::ReadText;
using testing_support::RecordingReporter;
using testing_support::WriteText;

// A fixed clock for every Backup call, so nameAt gives the exact folder name; tests only add small
// offsets to it.
constexpr std::time_t kNow = 1740809109;

// Two world folders and server.properties.
struct BackupFixture : testing_support::ActionWorkspace {
  // Adds world_nether beside world, so each backup copies two folders, as the step lines show; the
  // hold length 42 is checked in the running-server test.
  BackupFixture() {
    config.BackupSaveWait = 42;
    WriteText(ws / "servers/world_nether/level.dat", "nether");
    WriteText(ws / "servers/server.properties", "level-name=world\n");
  }
};

// Formats the expected backup name in local time, down to the second, so kNow and kNow + 1 give
// different names.
std::string nameAt(std::time_t t) {
  char buf[32];
  std::strftime(buf, sizeof buf, "world-%Y%m%d-%H%M%S", std::localtime(&t));
  return buf;
}

TEST(BackupOp, StoppedServerIsCopiedWithoutAQuestion) {
  BackupFixture f;
  RecordingReporter reporter;
  auto made = Backup(f.config, f.server, reporter, {.now = kNow});
  ASSERT_TRUE(made.ok()) << made.message();
  ASSERT_TRUE(made->has_value());
  EXPECT_EQ((*made)->name, nameAt(kNow));
  EXPECT_EQ(reporter.lines, (std::vector<std::string>{"step: 备份到 " + f.ws / "backups" + "/" + nameAt(kNow) + " ...",
                                                      "  step: 复制 world ...", "  step: 复制 world_nether ..."}));
  // A stopped server needs no save hold, so the fake recorded none.
  EXPECT_TRUE(f.server.holds.empty());
  EXPECT_NE(ReadText(f.ws / "logs/panel.log").value_or("").find("BACKUP " + nameAt(kNow)), std::string::npos);
}

TEST(BackupOp, RunningServerIsAskedFirstAndItsSavingHeldAroundTheCopy) {
  struct Case {
    bool answer;
    std::vector<std::string> lines;
  };
  // Declining stops before any step; accepting shows save-off, flush, both copies and save-on in
  // that order, all nested under the backup step.
  for (const Case& c : std::vector<Case>{
           {false, {std::string("ask: ") + kBackupRunningQuestion}},
           {true,
            {std::string("ask: ") + kBackupRunningQuestion, "step: 备份到 {dir} ...",
             "  step: 暂停自动保存 (save-off) ...", "  step: 刷新存档 (save-all flush) ...",
             "  step: 复制 world ...", "  step: 复制 world_nether ...", "  step: 恢复自动保存 (save-on) ..."}},
       }) {
    BackupFixture f;
    f.server.running = true;
    RecordingReporter reporter(c.answer);
    auto made = Backup(f.config, f.server, reporter, {.now = kNow});
    ASSERT_TRUE(made.ok()) << made.message();
    EXPECT_EQ(made->has_value(), c.answer);
    std::vector<std::string> want = c.lines;
    // The {dir} placeholder is filled with the real backup path here, since that path depends on
    // the fixture's temporary folder.
    for (std::string& l : want)
      if (auto at = l.find("{dir}"); at != std::string::npos)
        l.replace(at, 5, f.ws / "backups" + "/" + nameAt(kNow));
    EXPECT_EQ(reporter.lines, want) << "answer " << c.answer;
    // Declined: nothing paused, nothing copied.
    EXPECT_EQ(f.server.holds.size(), c.answer ? 1u : 0u);
    if (c.answer) {
      // The hold is asked for with the fixture's BackupSaveWait of 42 seconds.
      EXPECT_EQ(f.server.holds[0], std::chrono::seconds(42));
    }
    EXPECT_EQ(f.backups().size(), c.answer ? 1u : 0u);
  }
}

TEST(BackupOp, RefusalsLeaveNoBackup) {
  struct Case {
    const char* what;
    std::function<void(BackupFixture&)> arrange;
    std::string error;
  };
  for (const Case& c : std::vector<Case>{
           {"saving cannot be paused",
            [](BackupFixture& f) {
              f.server.running = true;
              // Makes the fake's save hold fail, so its message comes back wrapped in the backup's
              // own prefix.
              f.server.hold = [] { return Result<SaveHold>(Status::Error("服务器没有保存")); };
            },
            "备份失败: 无法暂停服务器的自动保存: 服务器没有保存"},
           {"no world yet",
            [](BackupFixture& f) {
              // With neither world folder present there is nothing to copy.
              std::filesystem::remove_all(f.ws / "servers/world");
              std::filesystem::remove_all(f.ws / "servers/world_nether");
            },
            "没有找到世界存档（服务器可能尚未启动过）。"},
           {"a level name that leaves the servers folder", [](BackupFixture& f) { f.config.LevelName = "../x"; },
            "世界名称无效: ../x（不能为空，不能含 /，不能是 . 或 ..）"},
       }) {
    BackupFixture f;
    c.arrange(f);
    RecordingReporter reporter(true);
    auto made = Backup(f.config, f.server, reporter, {.now = kNow});
    ASSERT_FALSE(made.ok()) << c.what;
    EXPECT_EQ(made.message(), c.error) << c.what;
    // Any folder left in backups, even a partial one, fails the case by name.
    for (const std::string& name : f.backups()) ADD_FAILURE() << c.what << ": left " << name;
  }
}

TEST(BackupOp, KeepPrunesTheOldestAfterASuccessfulBackup) {
  BackupFixture f;
  RecordingReporter reporter;
  // Three backups one second apart give three distinct names.
  for (int k = 0; k < 3; ++k) ASSERT_TRUE(Backup(f.config, f.server, reporter, {.now = kNow + k}).ok());
  auto made = Backup(f.config, f.server, reporter, {.now = kNow + 3, .keep = 2});
  ASSERT_TRUE(made.ok() && made->has_value()) << made.message();
  // The fourth backup, with keep 2, prunes the two oldest (the newer of them listed first) and
  // leaves kNow + 2 and the new kNow + 3.
  EXPECT_EQ((*made)->pruned, (std::vector<std::string>{nameAt(kNow + 1), nameAt(kNow)}));
  EXPECT_EQ(f.backups(), (std::vector<std::string>{nameAt(kNow + 2), nameAt(kNow + 3)}));
}

}  // namespace
