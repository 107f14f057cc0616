/*
 * Tests listing and restoring backups. RestoreFixture makes one real backup while level.dat holds
 * old, then writes new, so the world's content after each case shows whether the restore ran. The
 * cases cover a confirmed restore, a decline and a running server, plus choosers that pick nothing
 * or fail. A workspace with no backups folder or an empty one is covered too.
 */
#include "ops/restore.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "ops/backup.h"
#include "recording_reporter.h"
#include "workspace.h"

namespace {

using testing_support::FakeServer;
using testing_support::ReadText;
using testing_support::RecordingReporter;
using testing_support::TempWorkspace;
using testing_support::WriteText;

// One backup of the world as it was ("old"); the world has changed since ("new").
struct RestoreFixture : testing_support::ActionWorkspace {
  // The name of the backup made in the constructor, the one the choosers pick.
  std::string made;
  RestoreFixture() : ActionWorkspace("old") {
    RecordingReporter quiet;
    // A fixed time gives the backup a predictable name; the server is not running, so nothing is
    // asked.
    auto b = Backup(config, server, quiet, {.now = 1740809109});
    EXPECT_TRUE(b.ok() && b->has_value());
    made = (*b)->name;
    WriteText(ws / "servers/world/level.dat", "new");
  }
};

// A chooser that always returns name, and fails the test if it is offered an empty list.
BackupChooser pick(std::string name) {
  return [name](const std::vector<BackupListing>& list) -> Result<std::optional<std::string>> {
    EXPECT_FALSE(list.empty());
    return std::optional<std::string>(name);
  };
}

TEST(RestoreOp, ListsBackupsWithTheirManifestMark) {
  RestoreFixture f;
  // A folder with no manifest; the test expects it listed second, after the fixture's backup, and
  // not checkable.
  std::filesystem::create_directories(f.ws / "backups/world-20200101-000000");  // made before manifests
  auto list = ListBackups(f.config);
  ASSERT_TRUE(list.ok());
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0].name, f.made);
  EXPECT_TRUE((*list)[0].checkable);
  EXPECT_FALSE((*list)[1].checkable);
}

TEST(RestoreOp, OutcomesAndTheWorldsAfterThem) {
  struct Case {
    const char* what;
    bool running;
    bool answer;
    std::function<BackupChooser(const RestoreFixture&)> chooser;
    std::string outcome;  // "done", "declined", "not chosen" or the error
    std::string level;    // the world afterwards
  };
  for (const Case& c : std::vector<Case>{
           {"confirmed", false, true, [](const RestoreFixture& f) { return pick(f.made); }, "done", "old"},
           {"declined", false, false, [](const RestoreFixture& f) { return pick(f.made); }, "declined", "new"},
           {"running", true, true, [](const RestoreFixture& f) { return pick(f.made); },
            "请先关闭服务器再恢复存档！", "new"},
           {"nothing chosen", false, true,
            [](const RestoreFixture&) -> BackupChooser {
              // An empty optional: the chooser stops quietly, giving kNotChosen.
              return [](const auto&) { return Result<std::optional<std::string>>(std::optional<std::string>()); };
            },
            "not chosen", "new"},
           {"a bad choice", false, true,
            [](const RestoreFixture&) -> BackupChooser {
              // An error from the chooser comes back as the restore's own error message.
              return [](const auto&) { return Result<std::optional<std::string>>(Status::Error("编号无效。")); };
            },
            "编号无效。", "new"},
       }) {
    RestoreFixture f;
    f.server.running = c.running;
    RecordingReporter reporter(c.answer);
    Result<Restored> r = Restore(f.config, f.server, reporter, c.chooser(f));
    // Maps each result to the same words as the case table; "no backups" is not expected in any of
    // these cases.
    std::string outcome = !r.ok()                       ? r.message()
                          : *r == Restored::kDone       ? "done"
                          : *r == Restored::kDeclined   ? "declined"
                          : *r == Restored::kNotChosen  ? "not chosen"
                                                        : "no backups";
    EXPECT_EQ(outcome, c.outcome) << c.what;
    EXPECT_EQ(f.level(), c.level) << c.what;
    // The RESTORE line must appear in the panel log only after a completed restore.
    bool logged = ReadText(f.ws / "logs/panel.log").value_or("").find("RESTORE " + f.made) != std::string::npos;
    EXPECT_EQ(logged, c.outcome == "done") << c.what;
    if (c.outcome == "done" || c.outcome == "declined") {
      // Both a confirmed and a declined restore reached the question, and it is the last line the
      // reporter recorded.
      EXPECT_EQ(reporter.lines.back(), "ask yes: " + RestoreQuestion(f.made, BackupEntries(f.config, f.made))) << c.what;
    }
  }
}

TEST(RestoreOp, NoBackupsFolderOrAnEmptyOne) {
  TempWorkspace ws;
  Config config;
  config.LevelName = "world";
  FakeServer server;
  RecordingReporter reporter(true);
  // With no backups folder at all, Restore returns before calling the chooser, so pick's
  // empty-list check never runs.
  auto r = Restore(config, server, reporter, pick("x"));
  ASSERT_TRUE(r.ok()) << r.message();
  EXPECT_EQ(*r, Restored::kNoBackups);
  // An existing but empty folder also returns before the chooser.
  std::filesystem::create_directories(ws / "backups");
  r = Restore(config, server, reporter, pick("x"));
  ASSERT_TRUE(r.ok()) << r.message();
  EXPECT_EQ(*r, Restored::kNoBackups);
}

}  // namespace
