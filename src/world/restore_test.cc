/*
 * Tests restoring a backup folder over the servers folder, both through the interactive restore
 * action and directly through restoreBackup and recoverRestore. The interactive action runs in a
 * child process with scripted input. A Fixture builds a current servers folder and one backup, and
 * predicts the tree a restore must leave; most checks compare snapshots with TreeDiff against that
 * before or after tree. The step hook first counts every step of a whole restore. Later tests
 * inject an error or kill the child at each of those steps in turn. They check that the folder
 * ends up old or new, that a recovery can itself be cut short and run again, and that entries
 * found in the way are kept aside rather than removed.
 */
#include "world/restore.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <random>

#include "base/output.h"
#include "child.h"
#include "recording_reporter.h"
#include "server/server_link.h"
#include "tree.h"
#include "ui/world_actions.h"
#include "workspace.h"
#include "world/backup.h"
#include "world/manifest.h"

namespace {

using testing_support::ForkResult;
using testing_support::MakeFifo;
using testing_support::MakeLink;
using testing_support::ReadText;
using testing_support::RunInChild;
using testing_support::SnapshotTree;
using testing_support::TempWorkspace;
using testing_support::Tree;
using testing_support::TreeDiff;
using testing_support::WriteText;

namespace fs = std::filesystem;

const char kBackup[] = "world-20250301-140509";
// kListing and kConfirm are the exact prompts for the fixture. The confirmation names
// server.properties, world and world_the_end, the entries its backup replaces.
const char kListing[] = "  可用备份:\n    1) world-20250301-140509\n  输入要恢复的编号 (回车取消): ";
const char kConfirm[] = "  恢复 world-20250301-140509 将覆盖当前存档，替换 server.properties、world、world_the_end（server.properties 将回到备份时的设置），确定? 输入 yes 确认: ";

// Fills four bytes at a time from a seeded mt19937 and copies only the n - i bytes still free for
// the last word, so n need not be a multiple of four. The same seed always gives the same bytes.
std::string randomBytes(size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::string s(n, '\0');
  for (size_t i = 0; i < n; i += 4) {
    uint32_t v = gen();
    std::memcpy(&s[i], &v, std::min<size_t>(4, n - i));
  }
  return s;
}

ForkResult runRestore(const Config& config, const std::string& input, bool running = false) {
  // The running answer is fixed for the whole run, and the input is fed to the child as typed
  // lines.
  return RunInChild([&] { restoreAction(config, {.running = [=] { return running; }, .now = {}}); }, input);
}

// A workspace with a current world and one backup of an older one; the
// large one holds a region file of a few MiB.
struct Fixture {
  TempWorkspace ws;
  Config config;
  std::string servers = ws / "servers";
  std::string backup = ws / (std::string("backups/") + kBackup);
  Tree before;  // the servers folder now
  Tree after;   // the servers folder once the backup is restored

  explicit Fixture(bool large = true) {
    WriteText(servers + "/world/level.dat", "current level");
    WriteText(servers + "/world/region/r.0.0.mca", randomBytes(200000, 1));
    WriteText(servers + "/world/region/r.5.5.mca", "only in the current world");
    WriteText(servers + "/world_nether/DIM-1/region/r.0.0.mca", "nether now");
    WriteText(servers + "/server.properties", "motd=now\n");
    WriteText(servers + "/paper-1.21.4.jar", "jar");
    WriteText(servers + "/eula.txt", "eula=true\n");

    WriteText(backup + "/world/level.dat", "old level");
    // The large fixture's region file is 3 MiB plus 7 bytes; the small one, used by the
    // step-counting tests, is 5000 bytes.
    WriteText(backup + "/world/region/r.0.0.mca", randomBytes(large ? (3 << 20) + 7 : 5000, 2));
    // A relative link inside the backup. The expected tree snapshots the backup with links
    // followed, and PutsBackExactlyTheBackup checks that the link itself survives in the backup.
    MakeLink("../level.dat", backup + "/world/region/level-link.dat");
    // Empty folders, nested ones included, are part of what must come across.
    fs::create_directories(backup + "/world/empty/empty-too");
    WriteText(backup + "/world_the_end/DIM1/region/r.0.0.mca", "end then");
    WriteText(backup + "/server.properties", "motd=then\n");

    before = SnapshotTree(servers);
    after = expectedAfter(before, backup);
  }

  // What restoring src over the given servers tree must give: the current
  // worlds and every name the backup holds are replaced by the backup's.
  Tree expectedAfter(const Tree& now, const std::string& src) const {
    Tree want;
    // With a LevelName of world, the current world, world_nether and server.properties are
    // replaced, while the jar and eula.txt stay. The backup's world, world_the_end and
    // server.properties come in, so world_nether disappears even though the backup has none.
    Tree incoming = SnapshotTree(src, /*follow_links=*/true);
    auto replaced = [&](const std::string& path) {
      // The first path component; a path without a slash is taken whole, because find gives npos
      // and substr(0, npos) is the full string.
      std::string top = path.substr(0, path.find('/'));
      if (top == config.LevelName || top == config.LevelName + "_nether" ||
          top == config.LevelName + "_the_end")
        return true;
      return incoming.count(top) > 0;
    };
    for (const auto& [path, v] : now)
      if (!replaced(path)) want[path] = v;
    for (const auto& [path, v] : incoming) want[path] = v;
    return want;
  }

  // An absent log reads as empty, so "nothing logged" and "no log file" compare the same.
  std::string panelLog() const { return ReadText(ws / "logs/panel.log").value_or(""); }
};

TEST(RestoreAction, NothingToRestore) {
  TempWorkspace ws;
  // Both no backups folder and an empty one give the same message.
  EXPECT_EQ(runRestore(Config{}, "1\n").out, "  没有可恢复的备份。\n");  // no backups folder
  fs::create_directories(ws / "backups");
  EXPECT_EQ(runRestore(Config{}, "1\n").out, "  没有可恢复的备份。\n");  // an empty one
}

TEST(RestoreAction, OnlyFilesListNothingAndEveryNumberIsInvalid) {
  TempWorkspace ws;
  WriteText(ws / "backups/notes.txt", "x");
  // Plain files and links to folders are not listed, so every number, 1 included, is invalid.
  MakeLink(ws / "servers", ws / "backups/link-to-a-folder");
  for (const char* answer : {"1", "0", "2"})
    EXPECT_EQ(runRestore(Config{}, std::string(answer) + "\n").out,
              "  可用备份:\n  输入要恢复的编号 (回车取消):   编号无效。\n");
}

TEST(RestoreAction, ListsFoldersInDescendingByteOrder) {
  TempWorkspace ws;
  for (const char* name : {"world-20250101-000000", "World-20991231-000000", "world-20250301-140509", "a"})
    fs::create_directories(ws / (std::string("backups/") + name));
  WriteText(ws / "backups/zz-file", "");
  auto r = runRestore(Config{}, "\n");
  // Byte order puts lower case after upper case, so the descending list has world-... before a,
  // and a before World-...; the plain file is left out.
  EXPECT_EQ(r.out,
            "  可用备份:\n    1) world-20250301-140509\n    2) world-20250101-000000\n    3) a\n"
            "    4) World-20991231-000000\n  输入要恢复的编号 (回车取消): ");
}

TEST(RestoreAction, NumberAnswers) {
  TempWorkspace ws;
  fs::create_directories(ws / "backups/b-1");
  fs::create_directories(ws / "backups/b-2");
  struct Case {
    const char* answer;
    const char* chosen;  // nullptr: invalid
  } cases[] = {
      {"1", "b-2"},
      {"2", "b-1"},
      {"1abc", "b-2"},
      {"+2", "b-1"},
      {"2.9", "b-1"},
      {"abc", nullptr},
      {"0", nullptr},
      {"-1", nullptr},
      {"3", nullptr},
      {"+-1", nullptr},
      {"99999999999999999999", nullptr},
  };
  const std::string listing = "  可用备份:\n    1) b-2\n    2) b-1\n  输入要恢复的编号 (回车取消): ";
  for (const auto& c : cases) {
    // Answering no stops every valid choice at the confirmation prompt, so nothing is restored.
    auto r = runRestore(Config{}, std::string(c.answer) + "\nno\n");
    if (c.chosen)
      EXPECT_EQ(r.out, listing + "  恢复 " + c.chosen + " 将覆盖当前存档，确定? 输入 yes 确认:   已取消。\n")
          << c.answer;
    else
      EXPECT_EQ(r.out, listing + "  编号无效。\n") << c.answer;
  }
}

TEST(RestoreAction, RefusesWhileTheServerRunsAfterAValidNumber) {
  Fixture f;
  auto r = runRestore(f.config, "1\nyes\n", /*running=*/true);
  // The running server is reported only after a valid number; the invalid 7 is refused first.
  EXPECT_EQ(r.out, std::string(kListing) + "  请先关闭服务器再恢复存档！\n");
  r = runRestore(f.config, "7\nyes\n", /*running=*/true);
  EXPECT_EQ(r.out, std::string(kListing) + "  编号无效。\n");
  EXPECT_EQ(TreeDiff(f.before, SnapshotTree(f.servers)), "");
}

TEST(RestoreAction, OnlyAnExactYesConfirms) {
  Fixture f;
  // Only an exact "yes" confirms: case changes, an empty line and trailing words all cancel, and
  // nothing is logged.
  for (const char* answer : {"YES", "Yes", "y", "", "yes please"}) {
    auto r = runRestore(f.config, std::string("1\n") + answer + "\n");
    EXPECT_EQ(r.out, std::string(kListing) + kConfirm + "  已取消。\n") << answer;
    EXPECT_EQ(TreeDiff(f.before, SnapshotTree(f.servers)), "") << answer;
  }
  EXPECT_EQ(f.panelLog(), "");
}

TEST(RestoreAction, PutsBackExactlyTheBackup) {
  Fixture f;
  auto r = runRestore(f.config, "1\nyes\n");
  EXPECT_EQ(r.out, std::string(kListing) + kConfirm + "  恢复完成。\n");
  EXPECT_EQ(TreeDiff(f.after, SnapshotTree(f.servers)), "");
  // A completed restore appends a RESTORE line with the backup's name to the panel log.
  EXPECT_NE(f.panelLog().find(std::string("] RESTORE ") + kBackup + "\n"), std::string::npos) << f.panelLog();
  // The backup itself is untouched and can be restored again.
  EXPECT_TRUE(fs::is_symlink(f.backup + "/world/region/level-link.dat"));
}

TEST(RestoreAction, BackupMadeByBackupActionComesBackAfterTheWorldChanged) {
  Fixture f;
  fs::remove_all(f.ws / "backups");
  RunInChild([&] {
    // The backups folder was emptied first, so the backup made here is the only one and number 1
    // picks it.
    backupAction(f.config, {.running = [] { return false; }, .now = [] { return std::time_t{0}; }});
  });
  Tree backed_up = f.before;
  // Play on: the world changes, a dimension appears.
  WriteText(f.servers + "/world/level.dat", "changed");
  fs::remove(f.servers + "/world/region/r.5.5.mca");
  WriteText(f.servers + "/world/region/r.9.9.mca", "new region");
  // A new world_the_end appears after the backup; it is named after LevelName, so the restore
  // removes it and the tree matches the backup exactly.
  WriteText(f.servers + "/world_the_end/DIM1/x", "end");
  WriteText(f.servers + "/server.properties", "motd=changed\n");
  auto r = runRestore(f.config, "1\nyes\n");
  EXPECT_NE(r.out.find("  恢复完成。\n"), std::string::npos) << r.out;
  EXPECT_EQ(TreeDiff(backed_up, SnapshotTree(f.servers)), "");
}

TEST(RestoreAction, BackupOfAnotherWorldName) {
  Fixture f;
  fs::remove_all(f.backup);
  std::string other = f.ws / "backups/lobby-20240101-000000";
  WriteText(other + "/lobby/level.dat", "lobby");
  WriteText(other + "/lobby_nether/level.dat", "lobby nether");
  auto r = runRestore(f.config, "1\nyes\n");
  EXPECT_NE(r.out.find("  恢复完成。\n"), std::string::npos) << r.out;
  EXPECT_EQ(TreeDiff(f.expectedAfter(f.before, other), SnapshotTree(f.servers)), "");
  // The current LevelName worlds are moved away even though the backup holds none of them.
  EXPECT_FALSE(fs::exists(f.servers + "/world"));
  EXPECT_FALSE(fs::exists(f.servers + "/world_nether"));
}

TEST(RestoreAction, AFailedCopyLeavesTheCurrentWorldExactlyAsItWas) {
  struct Case {
    const char* what;
    void (*make)(const std::string& path);
  } cases[] = {
      {"dangling link", [](const std::string& p) { MakeLink("gone", p); }},
      {"fifo", [](const std::string& p) { MakeFifo(p); }},
      {"link to a folder", [](const std::string& p) { MakeLink("..", p); }},
  };
  for (const auto& c : cases) {
    Fixture f;
    // Each entry that cannot be copied makes the copy fail before any swap; the error names the
    // file and nothing is logged.
    c.make(f.backup + "/world_the_end/DIM1/region/r.1.1.mca");
    auto r = runRestore(f.config, "1\nyes\n");
    EXPECT_EQ(r.out.rfind(std::string(kListing) + kConfirm + "  恢复失败: ", 0), 0u) << c.what << r.out;
    EXPECT_NE(r.out.find("r.1.1.mca"), std::string::npos) << r.out;
    EXPECT_EQ(TreeDiff(f.before, SnapshotTree(f.servers)), "") << c.what;
    EXPECT_EQ(f.panelLog(), "") << c.what;
  }
}

TEST(RestoreBackup, MissingSourceTouchesNothing) {
  Fixture f;
  // A missing source fails before the staging folder is made, leaving the servers folder
  // untouched.
  EXPECT_FALSE(restoreBackup(f.config, f.ws / "backups/none").ok());
  EXPECT_EQ(TreeDiff(f.before, SnapshotTree(f.servers)), "");
}

// The number of steps of a whole restore of the fixture.
int countSteps() {
  Fixture f(false);
  int steps = 0;
  // Counts each call of the step hook in a whole restore of the small fixture, and checks that the
  // restore itself succeeds.
  Status s = restoreBackup(f.config, f.backup, [&] {
    ++steps;
    return Status();
  });
  EXPECT_TRUE(s.ok()) << s.message();
  EXPECT_EQ(TreeDiff(f.after, SnapshotTree(f.servers)), "");
  return steps;
}

TEST(RestoreBackup, AFailureAtAnyStepPutsEverythingBack) {
  int steps = countSteps();
  // A lower bound that checks the hook really runs at the steps of a restore.
  ASSERT_GT(steps, 8);
  for (int k = 0; k < steps; ++k) {
    Fixture f(false);
    int seen = 0;
    Status s = restoreBackup(f.config, f.backup,
                             [&] { return seen++ == k ? Status::Error("disk full (injected)") : Status(); });
    // The last step comes after the swap is marked done; restoreBackup ignores a failure there and
    // still tidies the old worlds, so the restore stands.
    bool last = k == steps - 1;  // the old worlds are being removed; the restore stands
    if (last) {
      EXPECT_TRUE(s.ok());
      EXPECT_EQ(TreeDiff(f.after, SnapshotTree(f.servers)), "") << "step " << k;
    } else {
      EXPECT_EQ(s.message(), "disk full (injected)") << "step " << k;
      EXPECT_EQ(TreeDiff(f.before, SnapshotTree(f.servers)), "") << "step " << k;
    }
  }
}

TEST(RestoreBackup, ACrashAtAnyStepLeavesOldOrNewAndTheNextRestoreClearsUp) {
  int steps = countSteps();
  bool saw_old = false, saw_new = false;
  // k equal to steps is the run with no crash at all, which exits with 0.
  for (int k = 0; k <= steps; ++k) {
    Fixture f(false);
    auto r = RunInChild([&] {
      int seen = 0;
      restoreBackup(f.config, f.backup, [&] {
        if (seen++ == k) _exit(42);
        return Status();
      });
    });
    ASSERT_EQ(r.status, k < steps ? 42 : 0) << "step " << k;
    // The recovery that any later run does first must succeed whatever the crash left behind.
    ASSERT_TRUE(recoverRestore(f.servers).ok()) << "step " << k;
    Tree now = SnapshotTree(f.servers);
    bool is_old = TreeDiff(f.before, now).empty(), is_new = TreeDiff(f.after, now).empty();
    EXPECT_TRUE(is_old || is_new) << "step " << k << "\n" << TreeDiff(f.before, now);
    saw_old |= is_old;
    saw_new |= is_new;
    // And a restore after that gives the backup.
    ASSERT_TRUE(restoreBackup(f.config, f.backup).ok()) << "step " << k;
    EXPECT_EQ(TreeDiff(f.after, SnapshotTree(f.servers)), "") << "step " << k;
  }
  // Both outcomes occur, so the crash points cover both sides of the moment the swap is marked
  // done.
  EXPECT_TRUE(saw_old && saw_new);
}

// Runs restoreBackup in a child that dies at step k.
void crashRestoreAt(const Fixture& f, int k) {
  RunInChild([&] {
    int seen = 0;
    restoreBackup(f.config, f.backup, [&] {
      if (seen++ == k) _exit(42);
      return Status();
    });
  });
}

TEST(RestoreBackup, ACrashWhileUndoingIsUndoneNextTime) {
  // A restore cut short in its swap leaves work that can itself be cut short.
  // The last steps move the three new entries in, after the three old ones
  // were moved aside: cut with all, one or none of the new ones in place.
  int steps = countSteps();
  for (int k : {steps - 2, steps - 4, steps - 6}) {
    // j walks through each step of the recovery, cutting it there, until a recovery runs through
    // without being cut and the child exits with 0.
    for (int j = 0;; ++j) {
      Fixture f(false);
      crashRestoreAt(f, k);
      // A plan on disk shows the crash came during the swap, so there is a swap to undo.
      ASSERT_TRUE(fs::exists(f.servers + "/" + kRestoreStaging + "/plan")) << k;
      auto r = RunInChild([&] {
        int seen = 0;
        recoverRestore(f.servers, [&] {
          if (seen++ == j) _exit(42);
          return Status();
        });
      });
      // A second, uncut recovery must finish whatever the cut one left, and the original worlds
      // must all be back.
      ASSERT_TRUE(recoverRestore(f.servers).ok()) << k << "/" << j;
      EXPECT_EQ(TreeDiff(f.before, SnapshotTree(f.servers)), "")
          << "restore cut at " << k << ", undoing at " << j;
      if (r.status == 0) break;
    }
  }
}

TEST(RestoreBackup, LeftoverStagingIsRemovedByTheNextRestore) {
  Fixture f;
  // A staged copy without a plan is dropped by the recovery at the start of the restore, so the
  // half-copied file never reaches the servers folder.
  WriteText(f.servers + "/" + kRestoreStaging + "/new/world/half-copied.mca", "junk");
  ASSERT_TRUE(restoreBackup(f.config, f.backup).ok());
  EXPECT_EQ(TreeDiff(f.after, SnapshotTree(f.servers)), "");
}

// The servers folder without what a recovery moved aside.
Tree worlds(const std::string& servers) {
  Tree t = SnapshotTree(servers);
  for (auto it = t.begin(); it != t.end();)
    it = it->first.rfind(kRestoreStaging, 0) == 0 ? t.erase(it) : std::next(it);
  return t;
}

TEST(RestoreBackup, ACrashFollowedByAFreshWorldIsRecoveredAndTheFreshOneKept) {
  // A server started in the middle (as older versions did) made a fresh
  // world and server.properties where the swap had taken them away. The
  // recovery puts a complete world back, keeps the fresh entries aside, and
  // succeeds; a restore then works again.
  int steps = countSteps();
  bool saw_aside = false;
  for (int k = 0; k < steps; ++k) {
    Fixture f(false);
    crashRestoreAt(f, k);
    std::vector<std::string> fresh;
    // A fresh entry is made only where the crash left that name missing from the servers folder.
    for (const char* name : {"world", "world_nether", "server.properties"}) {
      std::string path = f.servers + "/" + name;
      if (fs::exists(path)) continue;
      WriteText(std::string(name) == "server.properties" ? path : path + "/level.dat", "fresh");
      fresh.push_back(name);
    }
    testing_support::RecordingReporter reporter;
    Status recovered = recoverRestore(f.servers, {}, reporter);
    EXPECT_TRUE(recovered.ok()) << "step " << k << ": " << recovered.message();
    std::string notes;
    for (const std::string& line : reporter.lines) notes += line + "\n";
    // A fresh entry where the recovered state has none may stay in place.
    Tree now = worlds(f.servers);
    size_t in_place = 0;
    for (const std::string& name : fresh) {
      auto top = now.find(name), inner = now.find(name + "/level.dat");
      if ((top != now.end() && top->second == "file:fresh") ||
          (inner != now.end() && inner->second == "file:fresh")) {
        ++in_place;
        // The range from name to name + "/\xff" covers the entry and everything under it, but not
        // world_nether when name is world, since '_' sorts after '/'.
        now.erase(now.lower_bound(name), now.upper_bound(name + "/\xff"));
      }
    }
    EXPECT_TRUE(TreeDiff(f.before, now).empty() || TreeDiff(f.after, now).empty()) << "step " << k << "\n"
                                                                                   << TreeDiff(f.before, now);
    // Every fresh entry that stood in the way is kept aside, and said so.
    Tree aside;
    if (fs::exists(f.servers + "/" + kRestoreStaging))
      aside = SnapshotTree(f.servers + "/" + kRestoreStaging);
    size_t kept = 0;
    // Counts every file anywhere in the staging folder whose content marks it as fresh.
    for (const auto& [path, v] : aside) kept += v == "file:fresh";
    // Each fresh entry is either still in place or kept aside; none is lost.
    EXPECT_EQ(kept + in_place, fresh.size()) << "step " << k << "\n" << notes << TreeDiff(aside, now);
    if (kept > 0) {
      saw_aside = true;
      // The note names the path under aside/ that the entry was moved to.
      EXPECT_NE(notes.find("已移到 " + f.servers + "/" + kRestoreStaging + "/aside/"), std::string::npos) << notes;
    }
    Status s = restoreBackup(f.config, f.backup);
    EXPECT_TRUE(s.ok()) << "step " << k << ": " << s.message();
    // Compared without the staging folder, because what was kept aside stays there after the
    // restore.
    EXPECT_EQ(TreeDiff(f.after, worlds(f.servers)), "") << "step " << k;
  }
  EXPECT_TRUE(saw_aside);
}

TEST(RestoreBackup, ABackupAfterACrashSavesACompleteWorld) {
  int steps = countSteps();
  // Only every other crash point is tried.
  for (int k = 0; k < steps; k += 2) {
    Fixture f(false);
    crashRestoreAt(f, k);
    auto r = RunInChild([&] {
      backupAction(f.config, {.running = [] { return false; }, .now = [] { return std::time_t{0}; }});
    });
    ASSERT_NE(r.out.find("  备份完成。\n"), std::string::npos) << "step " << k << ": " << r.out;
    std::string made;
    for (const auto& e : fs::directory_iterator(f.ws / "backups"))
      if (e.path().filename() != kBackup) made = e.path();
    // The backup holds the worlds and server.properties of the old or the new state.
    Tree got = SnapshotTree(made);
    // The new backup holds exactly one manifest, removed before the tree is compared.
    EXPECT_EQ(got.erase(kManifestName), 1u);
    auto part = [&](const Tree& t) {
      Tree out;
      for (const auto& [path, v] : t)
        if (path.rfind("world", 0) == 0 || path == "server.properties") out[path] = v;
      return out;
    };
    EXPECT_TRUE(TreeDiff(part(f.before), got).empty() || TreeDiff(part(f.after), got).empty())
        << "step " << k << "\n"
        << TreeDiff(part(f.before), got);
  }
}

TEST(RestoreAction, ChecksAgainForARunningServerBeforeTheSwap) {
  Fixture f;
  int asked = 0;
  // Running is false when first asked and true from then on, so the check made after the copy,
  // before the swap, refuses.
  auto r = RunInChild([&] { restoreAction(f.config, {.running = [&] { return ++asked > 1; }, .now = {}}); },
                      "1\nyes\n");
  EXPECT_EQ(r.out,
            std::string(kListing) + kConfirm + "  恢复失败: 服务器正在运行，请先关闭服务器再恢复存档\n");
  EXPECT_EQ(TreeDiff(f.before, SnapshotTree(f.servers)), "");
  EXPECT_EQ(f.panelLog(), "");
}

TEST(RestoreAction, HoldsTheStartLockForItsWholeRun) {
  // Another run's start (or backup, or restore) is refused while a restore
  // runs, from the list to the end of the swap.
  Fixture f;
  RunFiles files = RunFilesOf(f.ws.path());
  std::vector<std::string> seen;
  auto r = RunInChild(
      [&] {
        restoreAction(f.config,
                      {.running =
                           [&] {
                             // Each hook tries the start lock without waiting. The expected output
                             // shows the lock busy at both running checks and never free during a
                             // step.
                             Result<UniqueFd> other = LockStart(files, 0);
                             Print("[" + (other.ok() ? std::string("free") : other.message()) + "]");
                             return false;
                           },
                       .now = {},
                       .step =
                           [&] {
                             Result<UniqueFd> other = LockStart(files, 0);
                             if (other.ok()) Print("[free during a step]");
                             return Status();
                           }});
      },
      "1\nyes\n");
  EXPECT_EQ(r.out, std::string(kListing) + "[" + kStartLockBusy + "]" + kConfirm + "[" + kStartLockBusy +
                       "]" + "  恢复完成。\n");
  // Released at the end.
  EXPECT_TRUE(LockStart(files, 0).ok());
}

TEST(RestoreAction, WaitsOnlyBrieflyForAnotherRun) {
  Fixture f;
  // The test process holds the lock, so the restore action fails before listing any backup and
  // changes nothing.
  Result<UniqueFd> held = LockStart(RunFilesOf(f.ws.path()), 0);
  ASSERT_TRUE(held.ok());
  auto r = runRestore(f.config, "1\nyes\n");
  EXPECT_EQ(r.out, std::string("  ") + kStartLockBusy + "\n");
  EXPECT_EQ(TreeDiff(f.before, SnapshotTree(f.servers)), "");
}

TEST(RestoreBackup, RefusesAStagingFolderThatIsALink) {
  struct Case {
    const char* what;
    const char* link;  // made a link to a folder elsewhere
  } cases[] = {
      {"the staging folder", ""},
      {"its copy folder", "/new"},
      {"its aside folder", "/aside"},
  };
  for (const Case& c : cases) {
    Fixture f(false);
    std::string elsewhere = f.ws / "elsewhere";
    fs::create_directories(elsewhere);
    std::string staging = f.servers + "/" + kRestoreStaging;
    // For links below the staging folder, the staging folder itself is made as a real folder
    // first.
    if (*c.link) fs::create_directories(staging);
    MakeLink(elsewhere, staging + c.link);
    Tree before = SnapshotTree(f.servers);
    Status s = restoreBackup(f.config, f.backup);
    EXPECT_FALSE(s.ok()) << c.what;
    EXPECT_NE(s.message().find(staging + c.link), std::string::npos) << s.message();
    // The recovery on its own refuses the link as well.
    EXPECT_FALSE(recoverRestore(f.servers).ok()) << c.what;
    // Nothing was written through the link into the folder it points to.
    EXPECT_TRUE(fs::is_empty(elsewhere)) << c.what;
    EXPECT_EQ(TreeDiff(before, SnapshotTree(f.servers)), "") << c.what;
  }
}

}  // namespace
