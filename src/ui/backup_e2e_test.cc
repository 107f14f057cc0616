// Backups of a running server as an operator meets them: the built program
// (`hestrel backup`, menu entry 7) and the Java test server, which saves its
// world on its own while saving is on, as a real server does.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <regex>
#include <string>
#include <thread>
#include <nlohmann/json.hpp>
#include <vector>

#include "alert_receiver.h"
#include "alerts/alert_targets.h"
#include "base/fs.h"
#include "https_server.h"
#include "installed_server.h"
#include "run_binary.h"
#include "server/save_hold.h"
#include "server/server_link.h"
#include "test_server.h"
#include "tmux.h"
#include "tree.h"
#include "workspace.h"
#include "workspace/run_files.h"
#include "world/backup.h"

namespace {

using namespace std::chrono_literals;
using testing_support::InstalledServer;
using testing_support::ReadText;
using testing_support::RunOptions;
using testing_support::RunResult;
using testing_support::SnapshotTree;
using testing_support::Tree;
using testing_support::TreeDiff;
using testing_support::WaitFor;
using testing_support::WriteText;

namespace fs = std::filesystem;

const std::vector<std::string> kWorlds = {"world", "world_nether", "world_the_end"};

// A workspace whose test server behaves as its testserver.conf says.
class BackupE2E : public ::testing::Test {
 protected:
  explicit BackupE2E(int64_t saveWait = 600, bool crashRestart = false)
      : ws_([saveWait, crashRestart](Config& c) {
          c.BackupSaveWait = saveWait;
          c.CrashRestart = crashRestart;
        }) {}

  void configure(const std::string& conf) { WriteText(servers_ + "/testserver.conf", conf); }

  RunResult run(const std::vector<std::string>& argv, const std::string& input = "") {
    RunOptions options;
    options.input = input;
    // The leak checker of a sanitizer build cannot run under strace.
    options.env = {{"HESTREL_HOME", ws_.home()}, {"ASAN_OPTIONS", "detect_leaks=0"}};
    options.timeout_seconds = 60;
    return testing_support::RunProgram(argv, options);
  }
  RunResult hestrel(const std::vector<std::string>& args, const std::string& input = "") {
    std::vector<std::string> argv{testing_support::HestrelBinary()};
    argv.insert(argv.end(), args.begin(), args.end());
    return run(argv, input);
  }

  // `hestrel start`, returning once the server has loaded its world.
  void start() {
    size_t done = count(consoleLog(), "Done (");
    RunResult r = hestrel({"start"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    ASSERT_TRUE(WaitFor([&] { return count(consoleLog(), "Done (") > done; }, 20s)) << consoleLog();
  }
  void stop() {
    RunResult r = hestrel({"stop"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
  }

  static size_t count(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) ++n;
    return n;
  }
  std::string consoleLog() { return ReadText(ws_.home() + "/logs/console.log").value_or(""); }
  std::string panelLog() { return ReadText(ws_.home() + "/logs/panel.log").value_or(""); }

  // The saves= counter of a level.dat (-1 when unreadable).
  static int saves(const std::string& levelDat) {
    std::string text = ReadText(levelDat).value_or("");
    size_t p = text.find("saves=");
    return p == std::string::npos ? -1 : std::atoi(text.c_str() + p + 6);
  }
  // True once the server has saved on its own after the save at the flush.
  bool savingResumed() {
    int flushed = saves(servers_ + "/flushed/world/level.dat");
    return WaitFor([&] { return saves(servers_ + "/world/level.dat") > flushed; }, 20s);
  }

  // The finished backups of the world (folders, not links), oldest name first.
  std::vector<std::string> backups() {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(ws_.home() + "/backups", ec))
      if (IsBackupOf("world", e.path().filename()) && fs::is_directory(fs::symlink_status(e.path())))
        names.push_back(e.path().filename());
    std::sort(names.begin(), names.end());
    return names;
  }
  // Everything in the backups folder.
  std::vector<std::string> backupsEntries() {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(ws_.home() + "/backups", ec))
      names.push_back(e.path().filename());
    std::sort(names.begin(), names.end());
    return names;
  }
  // The world folders of a tree (the backup holds server.properties as well).
  static Tree worldsOf(const Tree& tree) {
    Tree out;
    for (const auto& [path, v] : tree)
      if (std::find(kWorlds.begin(), kWorlds.end(), path.substr(0, path.find('/'))) != kWorlds.end())
        out[path] = v;
    return out;
  }

  // Positions of the lines in the console log, in the order given; false
  // when one is missing or out of order.
  bool inOrder(const std::vector<std::string>& lines, size_t from = 0) {
    std::string log = consoleLog();
    for (const std::string& l : lines) {
      size_t p = log.find(l, from);
      if (p == std::string::npos) return false;
      from = p + l.size();
    }
    return true;
  }

  InstalledServer ws_;
  std::string servers_ = ws_.home() + "/servers";
  std::string marker_ = RunFilesOf(ws_.home()).savingOff;
};

const std::vector<std::string> kHoldLines = {"Automatic saving is now disabled",
                                             "Saving the game (this may take a moment!)", "Saved the game",
                                             "Automatic saving is now enabled"};

TEST_F(BackupE2E, ABackupOfARunningServerIsTheWorldAsSavedAtTheFlush) {
  // The server writes its world every few milliseconds, with a real log prefix.
  configure("autoSaveMs=2\nflushSnapshot=flushed\nlogPrefix=true\n");
  // Enough files that the copy takes many of the server's saves, and that
  // come before the files it writes.
  for (int k = 0; k < 500; ++k) WriteText(servers_ + "/world/data/d" + std::to_string(k) + ".dat", "data");
  start();
  ASSERT_TRUE(WaitFor([&] { return saves(servers_ + "/world/level.dat") > 3; }, 20s));

  RunResult r = hestrel({"backup"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  // From cron: only the name, no banner, no progress.
  EXPECT_TRUE(std::regex_match(r.out, std::regex(R"(world-\d{8}-\d{6}\n)"))) << r.out;
  std::string name = r.out.substr(0, r.out.size() - 1);
  EXPECT_EQ(backups(), std::vector<std::string>{name});
  Tree flushed = SnapshotTree(servers_ + "/flushed");
  ASSERT_EQ(flushed.count("world/level.dat"), 1u);
  EXPECT_EQ(TreeDiff(flushed, worldsOf(SnapshotTree(ws_.home() + "/backups/" + name))), "");
  EXPECT_TRUE(inOrder(kHoldLines)) << consoleLog();
  EXPECT_TRUE(savingResumed());
  EXPECT_FALSE(fs::exists(marker_));
  EXPECT_NE(panelLog().find("] BACKUP " + name + "\n"), std::string::npos) << panelLog();

  // Menu entry 7 says what it does and makes the same kind of backup.
  size_t logged = consoleLog().size();
  r = hestrel({}, "7\ny\n0\n");
  EXPECT_NE(r.out.find("备份是一致的。继续? [y/N]: "), std::string::npos) << r.out;
  EXPECT_NE(
      r.out.find("    暂停自动保存 (save-off) ...\n    刷新存档 (save-all flush) ...\n    复制 world ...\n"
                 "    复制 world_nether ...\n    复制 world_the_end ...\n    恢复自动保存 (save-on) ...\n"
                 "  备份完成。\n"),
      std::string::npos)
      << r.out;
  std::vector<std::string> now = backups();
  ASSERT_EQ(now.size(), 2u);
  std::string second = now[0] == name ? now[1] : now[0];
  EXPECT_EQ(TreeDiff(SnapshotTree(servers_ + "/flushed"),
                     worldsOf(SnapshotTree(ws_.home() + "/backups/" + second))),
            "");
  EXPECT_TRUE(inOrder(kHoldLines, logged)) << consoleLog();
  EXPECT_TRUE(savingResumed());
}

class BackupE2EShortWait : public BackupE2E {
 protected:
  BackupE2EShortWait() : BackupE2E(2) {}
};

TEST_F(BackupE2EShortWait, ASaveThatFailsOrNeverEndsCopiesNothingAndTurnsSavingBackOn) {
  struct Case {
    const char* mode;
    const char* error;
    bool exits;
  } cases[] = {
      {"fail", "服务器保存失败: Unable to save the game (is there enough disk space?)", false},
      {"silent", "等待服务器保存超时", false},
      {"exit", "服务器在保存时退出了", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    configure(std::string("saveMode=") + c.mode + "\n");
    start();
    size_t logged = consoleLog().size();
    RunResult r = hestrel({"backup"});
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, std::string("错误: 备份失败: 无法暂停服务器的自动保存: ") + c.error + "\n");
    EXPECT_EQ(backupsEntries(), std::vector<std::string>{});
    EXPECT_FALSE(fs::exists(marker_));
    if (c.exits) {
      EXPECT_TRUE(
          WaitFor([&] { return hestrel({"status"}).out.find("服务器未运行") != std::string::npos; }, 20s));
      continue;
    }
    EXPECT_TRUE(WaitFor(
        [&] {
          return inOrder({"Automatic saving is now disabled", "Automatic saving is now enabled"}, logged);
        },
        20s))
        << consoleLog();
    stop();
  }
  EXPECT_EQ(panelLog().find("BACKUP"), std::string::npos);
}

TEST_F(BackupE2E, SavingComesBackOnWhenTheBackupIsKilledInTheMiddleOfTheCopy) {
  configure("autoSaveMs=5\nflushSnapshot=flushed\n");
  start();
  // The run dies at its third copy call, with saving paused.
  RunResult r =
      run({"strace", "-f", "-o", "/dev/null", "-e", "trace=copy_file_range", "-e",
           "inject=copy_file_range:signal=SIGKILL:when=3", testing_support::HestrelBinary(), "backup"});
  ASSERT_EQ(r.status, 128 + SIGKILL) << r.out << r.err;
  ASSERT_TRUE(fs::exists(servers_ + "/flushed/world/level.dat"));
  EXPECT_TRUE(WaitFor([&] { return inOrder(kHoldLines); }, 20s)) << consoleLog();
  EXPECT_TRUE(savingResumed());
  EXPECT_TRUE(WaitFor([&] { return !fs::exists(marker_); }, 20s));
  // Only the hidden leftover, which the restore never offers.
  EXPECT_EQ(backups(), std::vector<std::string>{});
  ASSERT_EQ(backupsEntries().size(), 1u);
  EXPECT_EQ(backupsEntries()[0].rfind(kBackupStaging, 0), 0u);
  r = hestrel({}, "8\n\n0\n");
  EXPECT_NE(r.out.find("  可用备份:\n  输入要恢复的编号 (回车取消): "), std::string::npos) << r.out;

  // The next backup clears it.
  r = hestrel({"backup"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(backupsEntries(), backups());
  EXPECT_EQ(backups().size(), 1u);
}

TEST_F(BackupE2E, AServerStoppedDuringTheCopyFailsTheBackup) {
  // Its stop saves the world: what was copied may be torn.
  configure("");
  start();
  RunResult backup;
  std::thread run([&] {
    backup =
        this->run({"strace", "-f", "-o", "/dev/null", "-e", "trace=copy_file_range", "-e",
                   "inject=copy_file_range:delay_exit=300000", testing_support::HestrelBinary(), "backup"});
  });
  EXPECT_TRUE(WaitFor([&] { return inOrder({"Saved the game"}); }, 20s));
  stop();
  run.join();
  EXPECT_EQ(backup.status, 1) << backup.out << backup.err;
  EXPECT_EQ(backup.err, std::string("错误: 备份失败: ") + kSaveHoldLost + "\n");
  EXPECT_EQ(backupsEntries(), std::vector<std::string>{});

  // Menu entry 7 says the same, and never that it turns saving back on on
  // a server that is gone.
  start();
  size_t logged = consoleLog().size();
  std::thread menu([&] {
    backup = this->run({"strace", "-f", "-o", "/dev/null", "-e", "trace=copy_file_range", "-e",
                        "inject=copy_file_range:delay_exit=300000", testing_support::HestrelBinary()},
                       "7\ny\n0\n");
  });
  EXPECT_TRUE(WaitFor([&] { return inOrder({"Saved the game"}, logged); }, 20s));
  stop();
  menu.join();
  EXPECT_NE(backup.out.find("  备份失败: " + std::string(kSaveHoldLost) + "\n"), std::string::npos)
      << backup.out;
  EXPECT_EQ(backup.out.find("恢复自动保存"), std::string::npos) << backup.out;
  EXPECT_EQ(backupsEntries(), std::vector<std::string>{});
}

class BackupE2ECrashRestart : public BackupE2E {
 protected:
  BackupE2ECrashRestart() : BackupE2E(600, true) {}
};

TEST_F(BackupE2ECrashRestart, AServerThatCrashesDuringTheCopyFailsTheBackupAndComesBackSaving) {
  configure("autoSaveMs=5\nflushSnapshot=flushed\ncommandLog=commands.txt\n");
  for (int k = 0; k < 6; ++k) WriteText(servers_ + "/world/data/d" + std::to_string(k) + ".dat", "data");
  start();
  std::optional<ServerRecord> first = ReadRecord(RunFilesOf(ws_.home()));
  ASSERT_TRUE(first);
  size_t done = count(consoleLog(), "Done (");
  // A slow disk: the server crashes while the backup copies.
  RunResult backup;
  std::thread t([&] {
    backup = run({"strace", "-f", "-o", "/dev/null", "-e", "trace=copy_file_range", "-e",
                  "inject=copy_file_range:delay_exit=300000", testing_support::HestrelBinary(), "backup"});
  });
  EXPECT_TRUE(WaitFor([&] { return inOrder({"Saved the game"}); }, 20s)) << consoleLog();
  ASSERT_EQ(kill(first->pid, SIGKILL), 0);
  t.join();
  // The server it paused is gone, and the one restarted writes the world.
  EXPECT_EQ(backup.status, 1) << backup.out << backup.err;
  EXPECT_EQ(backup.err, std::string("错误: 备份失败: ") + kSaveHoldLost + "\n");
  EXPECT_EQ(backupsEntries(), std::vector<std::string>{});

  // The restarted server saves from its start; nothing says otherwise, and
  // it is never sent a "save-on" it does not need.
  ASSERT_TRUE(WaitFor([&] { return count(consoleLog(), "Done (") > done; }, 30s)) << consoleLog();
  EXPECT_TRUE(savingResumed());
  EXPECT_FALSE(fs::exists(marker_));
  RunResult status = hestrel({"status"});
  EXPECT_EQ(status.out.find("自动保存"), std::string::npos) << status.out;
  std::string commands = ReadText(servers_ + "/commands.txt").value_or("");
  EXPECT_EQ(commands, "save-off\nsave-all flush\n");

  // The supervisor holds nothing for the run that is gone: the next backup
  // pauses the new server and is the world as it saved it.
  RunResult r = hestrel({"backup"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  std::string name = r.out.substr(0, r.out.size() - 1);
  EXPECT_EQ(
      TreeDiff(SnapshotTree(servers_ + "/flushed"), worldsOf(SnapshotTree(ws_.home() + "/backups/" + name))),
      "");
  EXPECT_TRUE(WaitFor([&] { return !fs::exists(marker_); }, 20s));
  EXPECT_EQ(hestrel({"status"}).out.find("自动保存"), std::string::npos);

  // Between the next crash and its restart (10 s later) nothing can be
  // paused, and the backup says why.
  std::optional<ServerRecord> second = ReadRecord(RunFilesOf(ws_.home()));
  ASSERT_TRUE(second);
  size_t crashes = count(consoleLog(), "秒后自动重启");
  ASSERT_EQ(kill(second->pid, SIGKILL), 0);
  ASSERT_TRUE(WaitFor([&] { return count(consoleLog(), "秒后自动重启") > crashes; }, 20s));
  r = hestrel({"backup"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "错误: 备份失败: 无法暂停服务器的自动保存: 服务器正在自动重启，请稍后再试\n");
}

TEST_F(BackupE2E, AFullDiskCopiesNothingAndSaysWhy) {
  configure("flushSnapshot=flushed\n");
  // Many small files: they pass the size check but not the space they take.
  for (int k = 0; k < 120; ++k) WriteText(servers_ + "/world/data/d" + std::to_string(k) + ".dat", "data");
  start();
  struct Case {
    const char* what;
    std::string bigFile;  // written into the world before the backup
    std::string error;
    bool paused;  // saving was paused (and came back on)
  } cases[] = {
      {"too small", std::string(600 * 1024, 'x'), "空间不足: 备份需要 ", false},
      {"full during the copy", "", "No space left on device", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (!c.bigFile.empty()) WriteText(servers_ + "/world/data/big.dat", c.bigFile);
    size_t logged = consoleLog().size();
    // A small file system of its own for the backups, seen only by this run.
    RunResult r =
        run({"unshare", "-m", "sh", "-c",
             "mount -t tmpfs -o size=256k tmpfs \"$1/backups\" || exit 99; \"$2\" backup; echo \"rc=$?\"; "
             "ls -A \"$1/backups\"",
             "sh", ws_.home(), testing_support::HestrelBinary()});
    if (r.status == 99) GTEST_SKIP() << "cannot mount a tmpfs here: " << r.err;
    EXPECT_EQ(r.out, "rc=1\n") << r.err;
    EXPECT_EQ(r.err.rfind("错误: 备份失败: ", 0), 0u) << r.err;
    EXPECT_NE(r.err.find(c.error), std::string::npos) << r.err;
    if (!c.paused) {
      EXPECT_NE(r.err.find("只剩 0.2 MB"), std::string::npos) << r.err;
    }
    EXPECT_EQ(inOrder({"Automatic saving is now disabled"}, logged), c.paused) << consoleLog();
    if (c.paused) {
      EXPECT_TRUE(WaitFor([&] { return inOrder({"Automatic saving is now enabled"}, logged); }, 20s));
      // The world is as the server saved it at the flush.
      EXPECT_EQ(TreeDiff(SnapshotTree(servers_ + "/flushed"), worldsOf(SnapshotTree(servers_))), "");
    }
    fs::remove(servers_ + "/world/data/big.dat");
  }
  EXPECT_EQ(panelLog().find("BACKUP"), std::string::npos);
}

TEST_F(BackupE2E, KeepDeletesOnlyTheOldestFinishedBackupsOfTheWorld) {
  start();
  stop();
  std::string b = ws_.home() + "/backups/";
  // What is not a finished backup of this world stays, whatever its name.
  fs::create_directories(b + "world-notes");
  fs::create_directories(b + "other-20000101-000000");
  fs::create_directories(b + "world-20000101-000000-01");
  fs::create_directories(ws_.home() + "/elsewhere");
  fs::create_directory_symlink(ws_.home() + "/elsewhere", b + "world-20000101-000001");
  WriteText(b + "world-20000101-000002", "a file");
  std::vector<std::string> decoys = backupsEntries();

  std::vector<std::string> made;
  for (int k = 0; k < 3; ++k) {
    RunResult r = hestrel({"backup", "--keep", "3"});
    ASSERT_EQ(r.status, 0) << r.err;
    made.push_back(r.out.substr(0, r.out.size() - 1));
  }
  EXPECT_EQ(backups(), made);  // in one second they are numbered in order

  // A failed backup deletes nothing.
  testing_support::MakeFifo(servers_ + "/world/pipe");
  RunResult r = hestrel({"backup", "--keep", "1"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(backups(), made);
  fs::remove(servers_ + "/world/pipe");

  r = hestrel({"backup", "--keep", "3"});
  ASSERT_EQ(r.status, 0) << r.err;
  std::string fourth = r.out.substr(0, r.out.size() - 1);
  std::vector<std::string> kept = {made[1], made[2], fourth};
  std::sort(kept.begin(), kept.end());
  EXPECT_EQ(backups(), kept);
  EXPECT_NE(panelLog().find("] PRUNE  " + made[0] + "\n"), std::string::npos) << panelLog();
  for (const std::string& d : decoys) EXPECT_TRUE(fs::exists(fs::symlink_status(b + d))) << d;

  for (const char* bad : {"-1", "x", ""}) {
    r = hestrel({"backup", "--keep", bad});
    EXPECT_EQ(r.status, 1) << bad;
    EXPECT_EQ(r.err.rfind("错误: 用法: hestrel backup [--keep N]", 0), 0u) << r.err;
  }
  EXPECT_EQ(backups(), kept);
}

TEST_F(BackupE2E, SavingLeftOffByADeadSupervisorIsReported) {
  // Saving paused for a backup, and then the supervisor died: the server
  // runs on without a console, so only a restart saves again.
  configure("saveMode=silent\n");
  start();
  std::optional<ServerRecord> record = ReadRecord(RunFilesOf(ws_.home()));
  ASSERT_TRUE(record);
  WriteText(marker_,
            std::to_string(record->supervisor) + "." + std::to_string(record->supervisorStart) + "\n");
  ASSERT_EQ(kill(record->supervisor, SIGKILL), 0);
  ASSERT_TRUE(WaitFor([&] { return !SupervisorAlive(RunFilesOf(ws_.home())); }, 20s));

  RunResult r = hestrel({"status"});
  EXPECT_NE(r.out.find("自动保存可能仍处于暂停状态"), std::string::npos) << r.out;
  EXPECT_TRUE(fs::exists(marker_));
  r = hestrel({"backup"});
  EXPECT_NE(r.err.find("自动保存可能仍处于暂停状态"), std::string::npos) << r.err;
  stop();
  r = hestrel({"status"});
  EXPECT_NE(r.out.find("上次中断的备份暂停的自动保存已随服务器关闭结束。\n服务器未运行\n"), std::string::npos)
      << r.out;
  EXPECT_FALSE(fs::exists(marker_));
}

TEST_F(BackupE2E, ALongCopyShowsProgressOnATerminalOnly) {
  // Backup and restore alike.
  for (int k = 0; k < 8; ++k)
    WriteText(servers_ + "/world/region/r.0." + std::to_string(k) + ".mca", std::string(300000, 'r'));
  // A slow disk: every piece of the copy takes a tenth of a second.
  std::vector<std::string> slow = {"strace",
                                   "-f",
                                   "-o",
                                   "/dev/null",
                                   "-e",
                                   "trace=copy_file_range",
                                   "-e",
                                   "inject=copy_file_range:delay_exit=100000",
                                   testing_support::HestrelBinary(),
                                   "backup"};
  testing_support::TmuxSession tmux(
      slow, {.env = {{"HESTREL_HOME", ws_.home()}, {"ASAN_OPTIONS", "detect_leaks=0"}}});
  ASSERT_TRUE(tmux.ok());
  ASSERT_EQ(tmux.WaitForExit(60s), 0) << tmux.Capture();
  std::string screen = tmux.Capture();
  EXPECT_TRUE(std::regex_search(screen, std::regex(R"(  复制中 +\d+\.\d% \(\d+/2 MB, \d+\.\d MB/s\))")))
      << screen;
  ASSERT_EQ(backups().size(), 1u);
  EXPECT_NE(screen.find("\n" + backups()[0]), std::string::npos) << screen;

  // The restore's copy shows the same line.
  std::vector<std::string> slowMenu(slow.begin(), slow.end() - 1);
  testing_support::TmuxSession menu(
      slowMenu, {.env = {{"HESTREL_HOME", ws_.home()}, {"ASAN_OPTIONS", "detect_leaks=0"}}});
  ASSERT_TRUE(menu.ok());
  ASSERT_TRUE(menu.WaitFor("请输入编号")) << menu.Capture();
  menu.TypeLine("8");
  ASSERT_TRUE(menu.WaitFor("输入要恢复的编号")) << menu.Capture();
  menu.TypeLine("1");
  ASSERT_TRUE(menu.WaitFor("输入 yes 确认")) << menu.Capture();
  menu.TypeLine("yes");
  ASSERT_TRUE(menu.WaitFor("恢复完成", 1, 60s)) << menu.Capture();
  screen = menu.Capture();
  EXPECT_TRUE(std::regex_search(screen.substr(screen.find("输入 yes 确认")),
                                std::regex(R"(  复制中 +\d+\.\d% \(\d+/2 MB, \d+\.\d MB/s\))")))
      << screen;
  menu.TypeLine("0");

  // From cron (no terminal): the name and nothing else.
  RunResult r = run(slow);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(std::regex_match(r.out, std::regex(R"(world-\d{8}-\d{6}(-2)?\n)"))) << r.out;
}

// `hestrel backup` tells the alert targets how it went, and waits for the
// message to arrive before it exits: a failure (a FIFO in the world, which
// no backup copies) by default, a success to a target that chose it.
TEST_F(BackupE2E, ABackupSubcommandAlertsBeforeItExits) {
  testing_support::HttpsServer server;
  testing_support::Receiver failures(server, "/failures", 204, "");
  testing_support::Receiver everything(server, "/everything", 204, "");
  AlertTarget byDefault{.name = "ops", .url = server.url("/failures"), .events = DefaultAlertEvents()};
  AlertTarget both{.name = "all",
                   .url = server.url("/everything"),
                   .events = {AlertEvent::BackupFailed, AlertEvent::BackupOk}};
  std::string file = ws_.home() + "/alerts.json";
  WriteText(file, EncodeAlertTargets({byDefault, both}));
  ASSERT_EQ(::chmod(file.c_str(), 0600), 0);
  WriteText(servers_ + "/world/level.dat", "saves=0\n");
  auto alerted = [&](const std::vector<std::string>& args) {
    RunOptions options;
    options.env = {{"HESTREL_HOME", ws_.home()},
                   {"SSL_CERT_FILE", testing_support::TestCaFile()},
                   {"no_proxy", "127.0.0.1,localhost"}};
    std::vector<std::string> argv{testing_support::HestrelBinary()};
    argv.insert(argv.end(), args.begin(), args.end());
    return testing_support::RunProgram(argv, options);
  };

  RunResult r = alerted({"backup"});
  ASSERT_EQ(r.status, 0) << r.err;
  std::string name = r.out.substr(0, r.out.size() - 1);
  // Delivered by the time the process has ended.
  ASSERT_EQ(everything.got().size(), 1u) << panelLog();
  nlohmann::json ok = nlohmann::json::parse(everything.got()[0].body);
  EXPECT_EQ(ok["event"], "backup-ok");
  EXPECT_EQ(ok["details"], "已完成备份 " + name + "。");
  EXPECT_TRUE(failures.got().empty()) << "a success is not among the default events";

  testing_support::MakeFifo(servers_ + "/world/pipe");
  r = alerted({"backup"});
  EXPECT_EQ(r.status, 1);
  ASSERT_EQ(failures.got().size(), 1u) << panelLog();
  ASSERT_EQ(everything.got().size(), 2u) << panelLog();
  nlohmann::json failed = nlohmann::json::parse(failures.got()[0].body);
  EXPECT_EQ(failed["event"], "backup-failed");
  EXPECT_NE(r.err.find(failed["details"].get<std::string>()), std::string::npos)
      << r.err << "\n" << failed["details"];
  EXPECT_NE(panelLog().find("ALERT ops backup-failed 已发送\n"), std::string::npos) << panelLog();
  EXPECT_NE(panelLog().find("ALERT all backup-ok 已发送\n"), std::string::npos) << panelLog();
}

}  // namespace
