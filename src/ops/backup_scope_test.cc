/*
 * Tests what the two backup scopes copy and restore, and the standalone prune. A helper fills the
 * server folder with world folders, settings, plugins and files no backup should hold, each tagged
 * so old and new contents can be told apart. The backup is made with one tag and the folder
 * refilled with another before the restore. Comparing file by file then shows what came back from
 * the backup and what was left alone.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "ops/backup.h"
#include "ops/restore.h"
#include "recording_reporter.h"
#include "tree.h"
#include "workspace.h"
#include "world/backup.h"
#include "world/manifest.h"

namespace {

using testing_support::FakeServer;
using testing_support::ReadText;
using testing_support::RecordingReporter;
using testing_support::SnapshotTree;
using testing_support::TempWorkspace;
using testing_support::Tree;
using testing_support::WriteText;

// A server's folder with what a backup of the whole server holds and what it never holds.
void makeServer(const TempWorkspace& ws, const std::string& tag) {
  // Each file carries the tag, so a comparison shows whether its content came from the backup or
  // from the later refill.
  WriteText(ws / "servers/world/level.dat", "level " + tag);
  WriteText(ws / "servers/world_nether/DIM-1/r.mca", "nether " + tag);
  WriteText(ws / "servers/server.properties", "motd=" + tag + "\n");
  WriteText(ws / "servers/ops.json", "[{\"name\":\"" + tag + "\"}]");
  WriteText(ws / "servers/whitelist.json", "[\"" + tag + "\"]");
  WriteText(ws / "servers/plugins/Essentials/config.yml", "tag: " + tag);
  WriteText(ws / "servers/plugins/essentials.jar.cfg", "plugin " + tag);
  WriteText(ws / "servers/config/paper-global.yml", "paper " + tag);
  WriteText(ws / "servers/logs/latest.log", "log " + tag);
  // logs, cache and paper.jar fall outside both scopes, as the entry lists below show.
  WriteText(ws / "servers/cache/mojang.jar", "cache " + tag);
  WriteText(ws / "servers/paper.jar", "jar " + tag);
}

TEST(BackupScope, AServerBackupBringsPluginsAndListsBackAndSaysWhatItReplaces) {
  TempWorkspace ws;
  Config config;
  config.LevelName = "world";
  config.BackupScope = "server";
  makeServer(ws, "then");
  Tree then = SnapshotTree(ws / "servers");
  FakeServer server;
  RecordingReporter reporter(true);
  auto made = Backup(config, server, reporter, {.now = 1765900000});
  ASSERT_TRUE(made.ok() && made->has_value()) << made.message();
  std::string name = (*made)->name;
  EXPECT_EQ(ReadManifestScope(ws / ("backups/" + name)), "server");
  // The expected entries are sorted and include config, plugins and the player lists, but none of
  // the three out-of-scope files.
  EXPECT_EQ(BackupEntries(config, name),
            (std::vector<std::string>{"config", "ops.json", "plugins", "server.properties", "whitelist.json", "world",
                                      "world_nether"}));

  makeServer(ws, "now");
  // A file only in the current plugins folder; the restore must remove it, since the plugins
  // folder is replaced whole.
  WriteText(ws / "servers/plugins/added-later.yml", "new");
  Result<Restored> r = Restore(config, server, reporter, [&](const std::vector<BackupListing>&) {
    return Result<std::optional<std::string>>(std::optional<std::string>(name));
  });
  ASSERT_TRUE(r.ok()) << r.message();
  ASSERT_EQ(*r, Restored::kDone);
  // RecordingReporter(true) answers yes, and its last line records the confirmation question. The
  // question must list the replaced entries and warn that server.properties changes.
  EXPECT_EQ(reporter.lines.back(),
            "ask yes: 恢复 " + name +
                " 将覆盖当前存档，替换 config、ops.json、plugins、server.properties、whitelist.json、world、"
                "world_nether（server.properties 将回到备份时的设置），确定?");
  Tree now = SnapshotTree(ws / "servers");
  // plugins/essentials.jar.cfg comes back like any other file under plugins; only files outside
  // the scope are left.
  for (const char* path : {"world/level.dat", "world_nether/DIM-1/r.mca", "server.properties", "ops.json",
                           "whitelist.json", "plugins/Essentials/config.yml", "plugins/essentials.jar.cfg",
                           "config/paper-global.yml"})
    EXPECT_EQ(now.at(path), then.at(path)) << path;
  // The plugins folder is the backup's; what was never in the backup's
  // scope (jars, logs, caches) is left as it is.
  EXPECT_EQ(now.count("plugins/added-later.yml"), 0u);
  EXPECT_EQ(ReadText(ws / "servers/paper.jar"), "jar now");
  EXPECT_EQ(ReadText(ws / "servers/logs/latest.log"), "log now");
  EXPECT_EQ(ReadText(ws / "servers/cache/mojang.jar"), "cache now");
}

TEST(BackupScope, AWorldBackupKeepsItsOldManifestAndHoldsOnlyTheWorld) {
  TempWorkspace ws;
  Config config;
  config.LevelName = "world";
  makeServer(ws, "then");
  FakeServer server;
  RecordingReporter reporter(true);
  auto made = Backup(config, server, reporter, {.now = 1765900000});
  ASSERT_TRUE(made.ok() && made->has_value()) << made.message();
  std::string dir = ws / ("backups/" + (*made)->name);
  // The first 19 bytes are the manifest's header line, "hestrel-manifest" and " 1" followed by a
  // newline, which marks the older manifest format for world backups.
  EXPECT_EQ(ReadText(dir + "/" + kManifestName)->substr(0, 19), "hestrel-manifest 1\n");
  EXPECT_EQ(ReadManifestScope(dir), "world");
  EXPECT_EQ(BackupEntries(config, (*made)->name),
            (std::vector<std::string>{"server.properties", "world", "world_nether"}));
  // Any scope other than world or server is refused before any copying, and the error names the
  // setting.
  config.BackupScope = "everything";
  made = Backup(config, server, reporter, {.now = 1765900100});
  ASSERT_FALSE(made.ok());
  EXPECT_NE(made.message().find("backupScope"), std::string::npos);
}

}  // namespace

namespace {

TEST(PruneOp, ADryRunDeletesNothingAndAPruneDeletesOnlyWhatNoTierKeeps) {
  TempWorkspace ws;
  Config config;
  config.LevelName = "world";
  makeServer(ws, "then");
  const std::time_t now = 1765980000;
  std::vector<std::string> names;
  // Three backups: ten days, nine days and one hour before now.
  for (std::time_t at : {now - 10 * 86400, now - 9 * 86400, now - 3600}) {
    Result<std::string> made = backupWorlds(config, worldDirs(config), at);
    ASSERT_TRUE(made.ok()) << made.message();
    names.push_back(*made);
  }
  // A folder with the in-progress hidden name is left in place to show the prune skips it.
  WriteText(ws / "backups/.hestrel-backup-world-being-made/level.dat", "x");
  RecordingReporter reporter;
  std::vector<std::string> deleted;
  // The dry run reports all three backups, newest first, with only the one-hour-old one kept under
  // daily 2. deleted stays empty.
  auto plan = PruneBackups(config, reporter, {.daily = 2}, now, true, &deleted);
  ASSERT_TRUE(plan.ok()) << plan.message();
  ASSERT_EQ(plan->size(), 3u);
  EXPECT_EQ((*plan)[0].name, names[2]);
  EXPECT_TRUE((*plan)[0].keep);
  EXPECT_FALSE((*plan)[1].keep);
  EXPECT_FALSE((*plan)[2].keep);
  EXPECT_TRUE(deleted.empty());
  EXPECT_TRUE(std::filesystem::exists(ws / ("backups/" + names[0])));

  plan = PruneBackups(config, reporter, {.daily = 2}, now, false, &deleted);
  ASSERT_TRUE(plan.ok()) << plan.message();
  // Deletion follows the plan's newest-first order, so the nine-day-old backup goes before the
  // ten-day-old one.
  EXPECT_EQ(deleted, (std::vector<std::string>{names[1], names[0]}));
  EXPECT_FALSE(std::filesystem::exists(ws / ("backups/" + names[0])));
  EXPECT_FALSE(std::filesystem::exists(ws / ("backups/" + names[1])));
  // The newest is whole: its files shared with the deleted ones live on.
  Result<std::optional<Manifest>> m = ReadManifest(ws / ("backups/" + names[2]));
  ASSERT_TRUE(m.ok() && m->has_value());
  // The surviving backup must still verify after the deletions removed the older backups.
  Result<VerifyReport> v = VerifyTree(ws / ("backups/" + names[2]), **m, false);
  ASSERT_TRUE(v.ok());
  EXPECT_TRUE(v->problems.empty());
  // A backup being made is never touched.
  EXPECT_TRUE(std::filesystem::exists(ws / "backups/.hestrel-backup-world-being-made/level.dat"));
  std::string log = ReadText(ws / "logs/panel.log").value_or("");
  // Each deleted backup gets its own PRUNE line in the panel log.
  EXPECT_NE(log.find("PRUNE  " + names[0]), std::string::npos) << log;
  EXPECT_NE(log.find("PRUNE  " + names[1]), std::string::npos) << log;

  // Empty tiers are refused even for a dry run.
  EXPECT_FALSE(PruneBackups(config, reporter, {}, now, true, &deleted).ok());
}

}  // namespace
