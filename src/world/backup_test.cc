/*
 * Drives the backup, restore and verify actions in a child process with a fixed clock and a UTC+8
 * time zone, on world folders built in a temporary workspace. Each test then compares what the
 * child printed, the panel log and snapshot trees of the servers and backups folders against what
 * was expected. The cases cover finding world folders, name clashes within one second, the prompt
 * for a running server, failures that must leave nothing behind, a run killed mid-copy, kept
 * permission bits, escaping of control bytes in names, and level names that must be refused before
 * anything is touched.
 */
#include "world/backup.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <functional>

#include "child.h"
#include "tree.h"
#include "ui/prompt.h"
#include "ui/world_actions.h"
#include "workspace.h"
#include "world/manifest.h"
#include "world/restore.h"

namespace {

using testing_support::ForkResult;
using testing_support::MakeLink;
using testing_support::ReadText;
using testing_support::RunInChild;
using testing_support::SnapshotTree;
using testing_support::TempWorkspace;
using testing_support::Tree;
using testing_support::TreeDiff;
using testing_support::WriteText;

// 2025-03-01 06:05:09 UTC, which is 14:05:09 at UTC+8.
constexpr std::time_t kNow = 1740809109;
// The folder name a backup of the default world gets at kNow in the child's time zone; later
// backups in the same second add "-2", "-3".
const char kName[] = "world-20250301-140509";

// Runs the backup in a child at UTC+8, with the given running state and answers.
ForkResult runBackup(const Config& config, bool running = false, const std::string& input = "") {
  // Everything inside runs in the child, so the time zone set here applies only to that run, and
  // its output and exit status come back in the ForkResult.
  return RunInChild(
      [&] {
        // In a POSIX TZ string the offset's sign is inverted, so "CST-8" is eight hours east of
        // UTC; that is what turns kNow into the stamp in kName.
        setenv("TZ", "CST-8", 1);
        // localtime reads TZ only after tzset, so the stamp would otherwise use the zone the
        // process started with.
        tzset();
        // Saving is paused through the supervisor; here there is none to ask.
        backupAction(config, {.running = [=] { return running; },
                              .now = [] { return kNow; },
                              .hold = [] { return Result<SaveHold>(SaveHold()); }});
      },
      input);
}

// The region file is 70000 bytes plus the tag, more than the 60000-byte limit set by
// limitFileSize, so copying it is what trips that limit; the empty folder checks that empty
// directories come through.
void makeWorld(const TempWorkspace& ws, const std::string& name, const std::string& tag) {
  WriteText(ws / ("servers/" + name + "/level.dat"), "level " + tag);
  WriteText(ws / ("servers/" + name + "/region/r.0.0.mca"), std::string(70000, 'r') + tag);
  std::filesystem::create_directories(ws / ("servers/" + name + "/empty"));
}

// A backup folder's files as restored: its manifest left out.
Tree backupTree(const std::string& dir) {
  Tree t = SnapshotTree(dir);
  // Expecting exactly one erased entry makes any backup written without a manifest fail the
  // comparison.
  EXPECT_EQ(t.erase(kManifestName), 1u) << dir;
  return t;
}

std::string backupDir(const TempWorkspace& ws) { return ws / (std::string("backups/") + kName); }

std::string panelLog(const TempWorkspace& ws) { return ReadText(ws / "logs/panel.log").value_or(""); }

// Folders are taken in suffix order, a link to a folder counts because stat follows it, a plain
// file with a world's name does not, and other worlds' folders are ignored.
TEST(WorldDirs, FindsTheFoldersOfTheLevelNameInOrder) {
  TempWorkspace ws;
  Config c;
  c.LevelName = "w";
  std::filesystem::create_directories(ws / "servers/w_the_end");
  std::filesystem::create_directories(ws / "servers/other_nether");
  std::filesystem::create_directories(ws / "elsewhere");
  MakeLink(ws / "elsewhere", ws / "servers/w");  // a link to a folder counts
  WriteText(ws / "servers/w_nether", "a file is not a world");
  auto found = worldDirs(c);
  EXPECT_EQ(found.worlds, (std::vector<std::string>{"w", "w_the_end"}));
  EXPECT_TRUE(found.extras.empty());

  // For an extra only existence is checked, so a folder counts while a dangling link does not,
  // since stat on it fails.
  struct Case {
    const char* what;
    void (*make)(const std::string& path);
    bool found;
  } cases[] = {
      {"file", [](const std::string& p) { WriteText(p, "motd=x\n"); }, true},
      {"folder", [](const std::string& p) { std::filesystem::create_directories(p); }, true},
      {"dangling link", [](const std::string& p) { MakeLink("gone", p); }, false},
  };
  for (const auto& k : cases) {
    // Cleared each time so every case starts without a server.properties.
    testing_support::RemoveTree(ws / "servers/server.properties");
    k.make(ws / "servers/server.properties");
    EXPECT_EQ(worldDirs(c).extras.size(), k.found ? 1u : 0u) << k.what;
  }
}

TEST(BackupAction, CopiesWorldsAndPropertiesIntoATimeStampedFolder) {
  TempWorkspace ws;
  makeWorld(ws, "world", "main");
  makeWorld(ws, "world_the_end", "end");
  WriteText(ws / "servers/server.properties", "level-name=world\n");
  // The jar in the servers folder must stay out of the backup; it is erased from the expected tree
  // below.
  WriteText(ws / "servers/paper-1.21.4.jar", "jar");
  auto r = runBackup(Config{});
  std::string dest = backupDir(ws);
  EXPECT_EQ(r.out,
            "  备份到 " + dest + " ...\n    复制 world ...\n    复制 world_the_end ...\n  备份完成。\n");
  EXPECT_EQ(r.status, 0);

  Tree want = SnapshotTree(ws / "servers");
  want.erase("paper-1.21.4.jar");
  EXPECT_EQ(TreeDiff(want, backupTree(dest)), "");
  EXPECT_NE(panelLog(ws).find(std::string("] BACKUP ") + kName + "\n"), std::string::npos) << panelLog(ws);
}

TEST(BackupAction, WithoutPropertiesStillCompletes) {
  TempWorkspace ws;
  makeWorld(ws, "world_nether", "nether");
  auto r = runBackup(Config{});
  EXPECT_NE(r.out.find("  备份完成。\n"), std::string::npos) << r.out;
  EXPECT_EQ(TreeDiff(SnapshotTree(ws / "servers"), backupTree(backupDir(ws))), "");
  EXPECT_NE(panelLog(ws).find("BACKUP"), std::string::npos);
}

// Without any world folder the action stops before anything is made, so the backups folder stays
// empty.
TEST(BackupAction, NoWorldCreatesNothing) {
  TempWorkspace ws;
  WriteText(ws / "servers/server.properties", "x\n");
  std::filesystem::create_directories(ws / "backups");
  auto r = runBackup(Config{});
  EXPECT_EQ(r.out, "  没有找到世界存档（服务器可能尚未启动过）。\n");
  EXPECT_TRUE(SnapshotTree(ws / "backups").empty());
}

// Only "y" or "Y", surrounding spaces aside, goes on; "yes" and an empty answer decline. Going on
// shows the save-off, flush and save-on steps around the copy.
TEST(BackupAction, RunningServerAsksFirst) {
  struct Case {
    std::string answer;
    bool goes_on;
  } cases[] = {{"", false}, {"n", false}, {"yes", false}, {"y", true}, {"Y", true}, {"  y  ", true}};
  const std::string question =
      "  服务器正在运行：备份时将暂停自动保存、先刷新存档再复制，复制完即恢复，备份是一致的。继续? [y/N]: ";
  for (const auto& c : cases) {
    TempWorkspace ws;
    makeWorld(ws, "world", "main");
    auto r = runBackup(Config{}, /*running=*/true, c.answer + "\n");
    if (c.goes_on) {
      EXPECT_EQ(r.out.rfind(question + "  备份到 " + backupDir(ws) +
                                " ...\n    暂停自动保存 (save-off) ...\n    刷新存档 (save-all flush) ...\n"
                                "    复制 world ...\n    恢复自动保存 (save-on) ...\n  备份完成。\n",
                            0),
                0u)
          << c.answer << r.out;
      EXPECT_TRUE(std::filesystem::exists(backupDir(ws))) << c.answer;
    } else {
      // Declined: back without a word.
      EXPECT_EQ(r.out, question) << c.answer;
      // A declined backup never reaches MkdirAll, so not even the backups folder exists.
      EXPECT_FALSE(std::filesystem::exists(ws / "backups")) << c.answer;
    }
  }
}

// Each of the three backups keeps the world as it was when it ran, in folders named by freeName.
TEST(BackupAction, TwoBackupsInOneSecondGetTheirOwnFolders) {
  TempWorkspace ws;
  makeWorld(ws, "world", "first");
  Tree first = SnapshotTree(ws / "servers");
  runBackup(Config{});
  makeWorld(ws, "world", "second");
  Tree second = SnapshotTree(ws / "servers");
  auto r = runBackup(Config{});
  EXPECT_EQ(r.out.rfind("  备份到 " + backupDir(ws) + "-2 ...\n", 0), 0u) << r.out;
  makeWorld(ws, "world", "third");
  runBackup(Config{});
  EXPECT_EQ(TreeDiff(first, backupTree(backupDir(ws))), "");
  EXPECT_EQ(TreeDiff(second, backupTree(backupDir(ws) + "-2")), "");
  EXPECT_EQ(TreeDiff(SnapshotTree(ws / "servers"), backupTree(backupDir(ws) + "-3")), "");
  EXPECT_NE(panelLog(ws).find(std::string("] BACKUP ") + kName + "-2\n"), std::string::npos) << panelLog(ws);
}

TEST(BackupAction, Failures) {
  {  // The backup folder cannot be made.
    TempWorkspace ws;
    makeWorld(ws, "world", "main");
    WriteText(ws / "backups", "a file in the way");
    auto r = runBackup(Config{});
    EXPECT_NE(r.out.find(" ...\n  备份失败: "), std::string::npos) << r.out;
    EXPECT_EQ(panelLog(ws), "");
  }
  {  // A server.properties that is not a file is left out silently.
    TempWorkspace ws;
    makeWorld(ws, "world", "main");
    // worldDirs still lists a folder named server.properties, but copyInto copies only regular
    // files and skips it without an error.
    std::filesystem::create_directories(ws / "servers/server.properties");
    auto r = runBackup(Config{});
    EXPECT_NE(r.out.find("  备份完成。\n"), std::string::npos) << r.out;
    EXPECT_FALSE(std::filesystem::exists(backupDir(ws) + "/server.properties"));
  }
}

// The names in the backups folder.
std::vector<std::string> backupNames(const TempWorkspace& ws) {
  std::vector<std::string> names;
  std::error_code ec;
  // The error_code form yields an empty list when the backups folder does not exist.
  for (const auto& e : std::filesystem::directory_iterator(ws / "backups", ec))
    names.push_back(e.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

// What the restore offers.
std::string restoreListing(const Config& config) {
  return RunInChild([&] { restoreAction(config, {.running = [] { return false; }, .now = {}}); }, "\n").out;
}

// With SIGXFSZ ignored, a write past the limit fails with an error the backup reports; left at its
// default, the signal kills the process mid-copy.
void limitFileSize(bool killed) {
  if (!killed) std::signal(SIGXFSZ, SIG_IGN);
  // Both the soft and the hard limit are set to 60000 bytes.
  rlimit limit{60000, 60000};  // below the size of one region file
  setrlimit(RLIMIT_FSIZE, &limit);
}

// For each failure the staging folder is removed, so no entry at all is left in backups, the
// restore offers nothing, the panel log stays empty and the servers folder is unchanged.
TEST(BackupAction, AFailedBackupLeavesNothingThatLooksLikeOne) {
  struct Case {
    const char* what;
    std::function<void(const TempWorkspace&)> prepare;  // in the parent
    std::function<void()> limit;                        // in the child, before the backup
  } cases[] = {
      {"link that goes nowhere",
       [](const TempWorkspace& ws) { MakeLink("gone", ws / "servers/world_nether/region/r.9.9.mca"); },
       [] {}},
      {"unreadable file",
       [](const TempWorkspace& ws) { chmod((ws / "servers/world_nether/level.dat").c_str(), 0); },
       [] { testing_support::DropCapabilities(); }},
      {"unreadable server.properties",
       [](const TempWorkspace& ws) { chmod((ws / "servers/server.properties").c_str(), 0); },
       [] { testing_support::DropCapabilities(); }},
      {"full disk", [](const TempWorkspace&) {}, [] { limitFileSize(false); }},
  };
  for (const auto& c : cases) {
    TempWorkspace ws;
    makeWorld(ws, "world", "main");
    makeWorld(ws, "world_nether", "nether");
    WriteText(ws / "servers/server.properties", "rcon.password=x\n");
    c.prepare(ws);
    Tree before = SnapshotTree(ws / "servers");
    auto r = RunInChild([&] {
      c.limit();
      backupAction(Config{}, {.running = [] { return false; }, .now = [] { return kNow; }});
    });
    EXPECT_NE(r.out.find("  备份失败: "), std::string::npos) << c.what << "\n" << r.out;
    EXPECT_EQ(r.out.find("备份完成"), std::string::npos) << c.what << "\n" << r.out;
    EXPECT_EQ(backupNames(ws), std::vector<std::string>{}) << c.what;
    EXPECT_EQ(restoreListing(Config{}), "  没有可恢复的备份。\n") << c.what;
    EXPECT_EQ(panelLog(ws), "") << c.what;
    EXPECT_EQ(TreeDiff(before, SnapshotTree(ws / "servers")), "") << c.what;
  }
}

TEST(BackupAction, ABackupKilledHalfWayIsNeverListedAndIsClearedNextTime) {
  TempWorkspace ws;
  makeWorld(ws, "world", "main");
  makeWorld(ws, "world_nether", "nether");
  // The file size limit kills the run in the middle of its copy.
  auto r = RunInChild([&] {
    limitFileSize(true);
    backupAction(Config{}, {.running = [] { return false; }, .now = [] { return kNow; }});
  });
  // The child died of the signal, which the result reports as 128 plus the signal number.
  ASSERT_EQ(r.status, 128 + SIGXFSZ) << r.out;
  ASSERT_EQ(backupNames(ws).size(), 1u);
  // Only the hidden staging folder remains, never a folder under a finished backup's name.
  EXPECT_EQ(backupNames(ws)[0].rfind(kBackupStaging, 0), 0u) << backupNames(ws)[0];
  // The restore lists no backup, since the staging name is not a finished backup.
  EXPECT_EQ(restoreListing(Config{}), "  可用备份:\n  输入要恢复的编号 (回车取消): ");

  // The next backup's removeStaging clears the leftover, so kName is all that remains.
  r = runBackup(Config{});
  EXPECT_NE(r.out.find("  备份完成。\n"), std::string::npos) << r.out;
  EXPECT_EQ(backupNames(ws), std::vector<std::string>{kName});
  EXPECT_EQ(TreeDiff(SnapshotTree(ws / "servers"), backupTree(backupDir(ws))), "");
}

// Each file and folder keeps its own mode bits, while the backup's top folder takes the servers
// folder's bits in finishCopy.
TEST(BackupAction, KeepsPermissionsAndRestoreBringsThemBack) {
  TempWorkspace ws;
  makeWorld(ws, "world", "main");
  WriteText(ws / "servers/server.properties", "rcon.password=secret\n");
  struct Case {
    const char* path;
    mode_t mode;
  } cases[] = {
      {"server.properties", 0600},
      {"world/region/r.0.0.mca", 0640},
      {"world/region", 0700},
      {"world", 0750},
  };
  for (const Case& c : cases) chmod((ws / ("servers/" + std::string(c.path))).c_str(), c.mode);
  auto r = runBackup(Config{});
  ASSERT_NE(r.out.find("  备份完成。\n"), std::string::npos) << r.out;
  auto modeOf = [](const std::string& path) {
    struct stat st;
    EXPECT_EQ(lstat(path.c_str(), &st), 0) << path;
    // Masking with 07777 keeps the setuid, setgid and sticky bits as well as the permission bits.
    return st.st_mode & 07777;
  };
  for (const Case& c : cases) EXPECT_EQ(modeOf(backupDir(ws) + "/" + c.path), c.mode) << c.path;
  EXPECT_EQ(modeOf(backupDir(ws)), modeOf(ws / "servers"));

  // Loosened by hand meanwhile, the restore brings back the backed-up bits.
  for (const Case& c : cases) chmod((ws / ("servers/" + std::string(c.path))).c_str(), 0777);
  // The input picks the first listed backup and confirms the restore.
  r = RunInChild([&] { restoreAction(Config{}, {.running = [] { return false; }, .now = {}}); }, "1\nyes\n");
  ASSERT_NE(r.out.find("  恢复完成。\n"), std::string::npos) << r.out;
  for (const Case& c : cases) EXPECT_EQ(modeOf(ws / ("servers/" + std::string(c.path))), c.mode) << c.path;
}

// A backup folder can hold any name; none of them writes control sequences
// to the operator's terminal through the restore or the check.
TEST(WorldActions, NamesInABackupReachTheTerminalEscaped) {
  TempWorkspace ws;
  makeWorld(ws, "world", "main");
  ASSERT_NE(runBackup(Config{}).out.find("  备份完成。\n"), std::string::npos);
  // The renamed folder's name ends in an escape sequence, and the file added below has a
  // title-setting sequence and a BEL in its name, which the manifest does not list.
  const std::string forged = std::string(kName) + "\x1b[2J";
  std::filesystem::rename(backupDir(ws), ws / ("backups/" + forged));
  WriteText(ws / ("backups/" + forged + "/world/\x1b]0;owned\x07"), "x");
  auto noControls = [](const std::string& out) {
    return out.find('\x1b') == std::string::npos && out.find('\x07') == std::string::npos;
  };
  auto r =
      RunInChild([&] { restoreAction(Config{}, {.running = [] { return false; }, .now = {}}); }, "1\nyes\n");
  EXPECT_TRUE(noControls(r.out)) << r.out;
  // Control bytes are shown as \x escapes, so the listed name stays readable but inert.
  EXPECT_NE(r.out.find("    1) " + std::string(kName) + "\\x1b[2J  [可校验]\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("  恢复失败: 备份已损坏，未做任何改动: 多出文件 world/\\x1b]0;owned\\x07\n"),
            std::string::npos)
      << r.out;
  r = RunInChild([&] { ExitProgram(verifyBackupCommand(Config{}, forged)); });
  // Verifying a backup with an extra file exits with status 1.
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(noControls(r.out + r.err)) << r.out << r.err;
  EXPECT_NE(r.out.find("    多出文件 world/\\x1b]0;owned\\x07\n"), std::string::npos) << r.out;
  // A manifest that names a control character is damaged.
  std::filesystem::remove(ws / ("backups/" + forged + "/world/\x1b]0;owned\x07"));
  std::string manifest = *ReadText(ws / ("backups/" + forged + "/" + kManifestName));
  size_t at = manifest.find(" world/level.dat\n");
  ASSERT_NE(at, std::string::npos) << manifest;
  // 17 is the length of " world/level.dat\n"; the replacement writes a %1B escape into the
  // manifest, so the manifest itself is rejected as damaged.
  manifest.replace(at, 17, " world/level%1B.dat\n");
  WriteText(ws / ("backups/" + forged + "/" + kManifestName), manifest);
  r = RunInChild([&] { ExitProgram(verifyBackupCommand(Config{}, forged)); });
  EXPECT_NE(r.err.find("校验清单损坏（第 2 行）"), std::string::npos) << r.err;
  EXPECT_TRUE(noControls(r.err)) << r.err;
}

TEST(WorldActions, DangerousLevelNamesTouchNothing) {
  // Each name is refused by CheckLevelName with the same message for backup and restore, and the
  // whole workspace, including a folder that looks like a finished backup, stays unchanged.
  for (const char* name : {"", ".", "..", "/", "a/b", "../world", "world/.."}) {
    TempWorkspace ws;
    makeWorld(ws, "world", "main");
    WriteText(ws / "servers/server.properties", "p\n");
    makeWorld(ws, "old-world", "backup");
    std::filesystem::create_directories(ws / "backups");
    // Puts a backup-like folder in place so that a restore would have something to act on if the
    // name were not refused.
    std::filesystem::rename(ws / "servers/old-world", ws / "backups/world-20250101-000000");
    Tree before = SnapshotTree(ws.path());
    Config c;
    c.LevelName = name;
    std::string refusal = "  世界名称无效: " + std::string(name) + "（不能为空，不能含 /，不能是 . 或 ..）\n";
    // The "y" answers a prompt in case one appears; the refusal is expected to be the only output.
    auto r = runBackup(c, false, "y\n");
    EXPECT_EQ(r.out, refusal);
    r = RunInChild([&] { restoreAction(c, {.running = [] { return false; }, .now = {}}); }, "1\nyes\n");
    EXPECT_EQ(r.out, refusal);
    EXPECT_EQ(TreeDiff(before, SnapshotTree(ws.path())), "") << name;
  }
}

}  // namespace
