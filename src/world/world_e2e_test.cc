// Backup and restore as an operator meets them: the built program, its menu
// and subcommands, and the Java test server writing a real world.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "base/fs.h"
#include "base/output.h"
#include "child.h"
#include "installed_server.h"
#include "run_binary.h"
#include "server/server_link.h"
#include "test_server.h"
#include "tree.h"
#include "ui/world_actions.h"
#include "workspace.h"
#include "world/backup.h"
#include "world/manifest.h"
#include "world/restore.h"

namespace {

using namespace std::chrono_literals;
using testing_support::InstalledServer;
using testing_support::MakeFifo;
using testing_support::MakeLink;
using testing_support::ReadText;
using testing_support::RunHestrel;
using testing_support::RunOptions;
using testing_support::RunResult;
using testing_support::SnapshotTree;
using testing_support::Tree;
using testing_support::TreeDiff;
using testing_support::WaitFor;
using testing_support::WriteText;

namespace fs = std::filesystem;

// A backup folder's files as restored: its manifest left out.
Tree backupTree(const std::string& dir) {
  Tree t = SnapshotTree(dir);
  EXPECT_EQ(t.erase(kManifestName), 1u) << dir;
  return t;
}

const char kRefused[] = "  请先关闭服务器再恢复存档！\n";
const std::vector<std::string> kWorlds = {"survival", "survival_nether", "survival_the_end"};

// An installed test server whose world is called "survival", both in
// config.json and in the server's own server.properties.
class WorldE2E : public ::testing::Test {
 protected:
  WorldE2E() { WriteText(servers_ + "/server.properties", "level-name=survival\nmotd=first\n"); }

  RunResult hestrel(const std::vector<std::string>& args, const std::string& input = "") {
    RunOptions options;
    options.input = input;
    options.env = {{"HESTREL_HOME", ws_.home()}};
    options.timeout_seconds = 60;
    return RunHestrel(args, options);
  }
  RunResult menu(const std::string& input) { return hestrel({}, input); }

  // `hestrel start`, returning once the server has loaded its world.
  void start() {
    size_t done = countDone();
    RunResult r = hestrel({"start"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    ASSERT_TRUE(WaitFor([&] { return countDone() > done; }, 20s)) << consoleLog();
  }
  void stop() {
    RunResult r = hestrel({"stop"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    ASSERT_NE(r.out.find("已关闭。\n"), std::string::npos) << r.out;
  }

  // Menu entry 7; the name of the one backup folder it made.
  std::string backUp() {
    RunResult r = menu("7\n0\n");
    EXPECT_NE(r.out.find("  备份完成。\n"), std::string::npos) << r.out;
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(ws_.home() + "/backups"))
      names.push_back(e.path().filename());
    EXPECT_EQ(names.size(), 1u);
    return names.empty() ? "" : names[0];
  }

  size_t countDone() {
    std::string log = consoleLog();
    size_t n = 0;
    for (size_t p = log.find("] Done ("); p != std::string::npos; p = log.find("] Done (", p + 1)) ++n;
    return n;
  }
  std::string consoleLog() { return ReadText(ws_.home() + "/logs/console.log").value_or(""); }
  std::string panelLog() { return ReadText(ws_.home() + "/logs/panel.log").value_or(""); }

  InstalledServer ws_{[](Config& c) { c.LevelName = "survival"; }};
  std::string servers_ = ws_.home() + "/servers";
};

TEST_F(WorldE2E, ARestoreGivesBackExactlyTheBackedUpWorld) {
  start();
  stop();
  Tree saved = SnapshotTree(servers_);
  // The server made its world under the configured name, and saved it on stop.
  for (const std::string& dir : kWorlds) EXPECT_EQ(saved.count(dir + "/level.dat"), 1u) << dir;
  EXPECT_EQ(saved.at("survival/level.dat"), "file:level-name=survival\nstarts=1\nsaves=1\n");
  EXPECT_EQ(saved.count("survival/region/r.1.0.mca"), 1u);
  EXPECT_FALSE(fs::exists(servers_ + "/world"));

  std::string name = backUp();
  ASSERT_EQ(name.rfind("survival-", 0), 0u) << name;
  // The backup holds the three world folders and server.properties, as they are.
  Tree want;
  for (const auto& [path, v] : saved) {
    std::string top = path.substr(0, path.find('/'));
    if (top == "server.properties" || std::find(kWorlds.begin(), kWorlds.end(), top) != kWorlds.end())
      want[path] = v;
  }
  EXPECT_EQ(TreeDiff(want, backupTree(ws_.home() + "/backups/" + name)), "");

  // Play on: a start and stop from the menu moves the world on.
  WriteText(servers_ + "/server.properties", "level-name=survival\nmotd=changed\n");
  RunResult r = menu("1\n2\n0\n");
  EXPECT_NE(r.out.find("  服务器已关闭。\n"), std::string::npos) << r.out;
  Tree changed = SnapshotTree(servers_);
  EXPECT_EQ(changed.at("survival/level.dat"), "file:level-name=survival\nstarts=2\nsaves=2\n");
  EXPECT_EQ(changed.count("survival/region/r.2.0.mca"), 1u);

  r = menu("8\n1\nyes\n0\n");
  EXPECT_NE(r.out.find("  可用备份:\n    1) " + name +
                       "  [可校验]\n  输入要恢复的编号 (回车取消): "
                       "  恢复 " +
                       name +
                       " 将覆盖当前存档，替换 server.properties、survival、survival_nether、survival_the_end"
                       "（server.properties 将回到备份时的设置），确定? 输入 yes 确认:   恢复完成。\n"),
            std::string::npos)
      << r.out;
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(TreeDiff(saved, SnapshotTree(servers_)), "");
  EXPECT_NE(panelLog().find("] BACKUP " + name + "\n"), std::string::npos) << panelLog();
  EXPECT_NE(panelLog().find("] RESTORE " + name + "\n"), std::string::npos) << panelLog();

  // The server goes on from the restored world.
  start();
  stop();
  EXPECT_EQ(ReadText(servers_ + "/survival/level.dat"), "level-name=survival\nstarts=2\nsaves=2\n");
}

TEST_F(WorldE2E, RestoreIsRefusedWhileTheServerRuns) {
  start();
  stop();
  std::string name = backUp();
  const std::string listing = "  可用备份:\n    1) " + name + "  [可校验]\n  输入要恢复的编号 (回车取消): ";

  // Started by an earlier run: this run finds it and refuses.
  start();
  Tree running = SnapshotTree(servers_);
  RunResult r = menu("8\n1\nyes\n0\ny\n");
  EXPECT_NE(r.out.find(listing + kRefused), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("确定?"), std::string::npos) << r.out;
  EXPECT_EQ(TreeDiff(running, SnapshotTree(servers_)), "");
  stop();

  // Started by this run.
  r = menu("1\n8\n1\nyes\n2\n0\n");
  EXPECT_NE(r.out.find(listing + kRefused), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("确定?"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("  服务器已关闭。\n"), std::string::npos) << r.out;

  EXPECT_EQ(panelLog().find("RESTORE"), std::string::npos) << panelLog();
  EXPECT_FALSE(fs::exists(servers_ + "/" + kRestoreStaging));
}

TEST_F(WorldE2E, AFailedRestoreLeavesTheCurrentWorldAsItWas) {
  start();
  stop();
  Tree saved = SnapshotTree(servers_);
  std::string name = backUp();
  start();
  stop();  // the current world is now newer than the backup

  // An entry that cannot be copied, deep in the last world folder of the
  // backup, so that the rest has been copied when it is met.
  std::string bad = ws_.home() + "/backups/" + name + "/survival_the_end/DIM1/region/r.9.9.mca";
  struct Case {
    const char* what;
    void (*make)(const std::string& path);
  } cases[] = {
      {"fifo", [](const std::string& p) { MakeFifo(p); }},
      {"dangling link", [](const std::string& p) { MakeLink("r.gone.mca", p); }},
  };
  for (const Case& c : cases) {
    c.make(bad);
    Tree current = SnapshotTree(servers_);
    RunResult r = menu("8\n1\nyes\n0\n");
    EXPECT_NE(r.out.find("确认:   恢复失败: "), std::string::npos) << c.what << "\n" << r.out;
    EXPECT_EQ(r.out.find("恢复完成"), std::string::npos) << c.what << "\n" << r.out;
    EXPECT_EQ(TreeDiff(current, SnapshotTree(servers_)), "") << c.what;
    EXPECT_EQ(panelLog().find("RESTORE"), std::string::npos) << c.what;
    fs::remove(bad);
  }

  // Mended, the same backup restores.
  RunResult r = menu("8\n1\nyes\n0\n");
  EXPECT_NE(r.out.find("  恢复完成。\n"), std::string::npos) << r.out;
  EXPECT_EQ(TreeDiff(saved, SnapshotTree(servers_)), "");
}

TEST_F(WorldE2E, StartWaitsOnlyBrieflyForAnotherRunsStartLock) {
  // Another run holds the lock and does not let go (stopped with Ctrl-Z).
  Result<UniqueFd> held = LockStart(RunFilesOf(ws_.home()), 0);
  ASSERT_TRUE(held.ok()) << held.message();
  RunOptions options;
  options.env = {{"HESTREL_HOME", ws_.home()}};
  options.timeout_seconds = 20;
  RunResult r = RunHestrel({"start"}, options);
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  EXPECT_NE(r.err.find(std::string("错误: ") + kStartLockBusy + "\n"), std::string::npos) << r.err;
  EXPECT_TRUE(ws_.RunningServers().empty());
}

TEST_F(WorldE2E, AStartFromAnotherShellIsRefusedWhileARestoreRuns) {
  start();
  stop();
  std::string name = backUp();
  start();
  stop();
  Tree saved = backupTree(ws_.home() + "/backups/" + name);
  // In the middle of the restore's copy, `hestrel start` in another shell.
  auto r = testing_support::RunInChild(
      [&] {
        setenv("HESTREL_HOME", ws_.home().c_str(), 1);
        bool tried = false;
        restoreAction(ws_.config(),
                      {.running = [] { return false; },
                       .now = {},
                       .step =
                           [&] {
                             if (tried) return Status();
                             tried = true;
                             RunResult started = hestrel({"start"});
                             Print("[start " + std::to_string(started.status) + ": " + started.err + "]");
                             return Status();
                           }});
      },
      "1\nyes\n");
  EXPECT_NE(r.out.find(std::string("[start 1: 错误: ") + kStartLockBusy + "\n]"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("  恢复完成。\n"), std::string::npos) << r.out;
  EXPECT_TRUE(ws_.RunningServers().empty());
  Tree now = SnapshotTree(servers_);
  for (const auto& [path, v] : saved) EXPECT_EQ(now[path], v) << path;
}

// The starts= counter of the main world's level.dat in a tree (-1 if none).
int startsOf(const Tree& tree) {
  auto it = tree.find("survival/level.dat");
  if (it == tree.end()) return -1;
  size_t p = it->second.find("starts=");
  return p == std::string::npos ? -1 : std::atoi(it->second.c_str() + p + 7);
}

// True when now is base after one more start and save of the test server:
// every file is still there with its content (the region files that a save
// appends to start with it), and the start counter went up by one.
bool grewFrom(const Tree& base, const Tree& now, std::string* why) {
  if (startsOf(now) != startsOf(base) + 1) {
    *why = "starts " + std::to_string(startsOf(now)) + " after " + std::to_string(startsOf(base));
    return false;
  }
  for (const auto& [path, v] : base) {
    std::string top = path.substr(0, path.find('/'));
    if (top != "server.properties" && std::find(kWorlds.begin(), kWorlds.end(), top) == kWorlds.end())
      continue;
    auto it = now.find(path);
    bool same = it != now.end() && (BaseName(path) == "level.dat"   ? it->second.rfind("file:", 0) == 0
                                    : BaseName(path) == "r.0.0.mca" ? it->second.rfind(v, 0) == 0
                                                                    : it->second == v);
    if (!same) {
      *why = "missing or changed: " + path;
      return false;
    }
  }
  return true;
}

TEST_F(WorldE2E, ARestoreKilledAtAnyRenameThenStartRunsTheOldOrTheRestoredWorld) {
  start();
  stop();
  std::string name = backUp();
  Tree backup = backupTree(ws_.home() + "/backups/" + name);
  WriteText(servers_ + "/server.properties", "level-name=survival\nmotd=changed\n");
  start();
  stop();
  // The restore's renames are renameat2 calls; the n-th one is killed, for
  // n = 1, 2, ... until the restore gets through.
  bool saw_old = false, saw_restored = false;
  for (int n = 1;; ++n) {
    ASSERT_LT(n, 40);
    Tree current = SnapshotTree(servers_);
    RunOptions options;
    options.input = "8\n1\nyes\n0\n";
    // The leak checker of a sanitizer build cannot run under strace.
    options.env = {{"HESTREL_HOME", ws_.home()}, {"ASAN_OPTIONS", "detect_leaks=0"}};
    options.timeout_seconds = 60;
    RunResult r = testing_support::RunProgram(
        {"strace", "-f", "-o", "/dev/null", "-e", "trace=renameat2", "-e",
         "inject=renameat2:signal=SIGKILL:when=" + std::to_string(n), testing_support::HestrelBinary()},
        options);
    bool killed = r.status == 128 + SIGKILL;
    ASSERT_TRUE(killed || r.status == 0) << n << ": " << r.status << r.out << r.err;

    start();
    stop();
    Tree now = SnapshotTree(servers_);
    std::string why_old, why_restored;
    bool is_old = grewFrom(current, now, &why_old), is_restored = grewFrom(backup, now, &why_restored);
    EXPECT_TRUE(is_old || is_restored) << "killed at rename " << n << ": " << why_old << "; " << why_restored;
    EXPECT_FALSE(fs::exists(servers_ + "/" + kRestoreStaging)) << n;
    saw_old |= is_old;
    saw_restored |= is_restored;
    if (!killed) {
      EXPECT_TRUE(is_restored);
      break;
    }
  }
  EXPECT_TRUE(saw_old && saw_restored);
}

}  // namespace
