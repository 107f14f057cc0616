#include "world/backup.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>

#include "child.h"
#include "tree.h"
#include "ui/world_actions.h"
#include "workspace.h"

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
const char kName[] = "world-20250301-140509";

// Runs the backup in a child at UTC+8, with the given running state and answers.
ForkResult runBackup(const Config& config, bool running = false, const std::string& input = "") {
  return RunInChild(
      [&] {
        setenv("TZ", "CST-8", 1);
        tzset();
        backupAction(config, {.running = [=] { return running; }, .now = [] { return kNow; }});
      },
      input);
}

void makeWorld(const TempWorkspace& ws, const std::string& name, const std::string& tag) {
  WriteText(ws / ("servers/" + name + "/level.dat"), "level " + tag);
  WriteText(ws / ("servers/" + name + "/region/r.0.0.mca"), std::string(70000, 'r') + tag);
  std::filesystem::create_directories(ws / ("servers/" + name + "/empty"));
}

std::string backupDir(const TempWorkspace& ws) { return ws / (std::string("backups/") + kName); }

std::string panelLog(const TempWorkspace& ws) { return ReadText(ws / "logs/panel.log").value_or(""); }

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
  WriteText(ws / "servers/paper-1.21.4.jar", "jar");
  auto r = runBackup(Config{});
  std::string dest = backupDir(ws);
  EXPECT_EQ(r.out,
            "  备份到 " + dest + " ...\n    复制 world ...\n    复制 world_the_end ...\n  备份完成。\n");
  EXPECT_EQ(r.status, 0);

  Tree want = SnapshotTree(ws / "servers");
  want.erase("paper-1.21.4.jar");
  EXPECT_EQ(TreeDiff(want, SnapshotTree(dest)), "");
  EXPECT_NE(panelLog(ws).find(std::string("] BACKUP ") + kName + "\n"), std::string::npos) << panelLog(ws);
}

TEST(BackupAction, WithoutPropertiesStillCompletes) {
  TempWorkspace ws;
  makeWorld(ws, "world_nether", "nether");
  auto r = runBackup(Config{});
  EXPECT_NE(r.out.find("  备份完成。\n"), std::string::npos) << r.out;
  EXPECT_EQ(TreeDiff(SnapshotTree(ws / "servers"), SnapshotTree(backupDir(ws))), "");
  EXPECT_NE(panelLog(ws).find("BACKUP"), std::string::npos);
}

TEST(BackupAction, NoWorldCreatesNothing) {
  TempWorkspace ws;
  WriteText(ws / "servers/server.properties", "x\n");
  std::filesystem::create_directories(ws / "backups");
  auto r = runBackup(Config{});
  EXPECT_EQ(r.out, "  没有找到世界存档（服务器可能尚未启动过）。\n");
  EXPECT_TRUE(SnapshotTree(ws / "backups").empty());
}

TEST(BackupAction, RunningServerAsksFirst) {
  struct Case {
    std::string answer;
    bool goes_on;
  } cases[] = {{"", false}, {"n", false}, {"yes", false}, {"y", true}, {"Y", true}, {"  y  ", true}};
  const std::string question = "  服务器正在运行，建议先关闭再备份以保证一致性。仍要继续? [y/N]: ";
  for (const auto& c : cases) {
    TempWorkspace ws;
    makeWorld(ws, "world", "main");
    auto r = runBackup(Config{}, /*running=*/true, c.answer + "\n");
    if (c.goes_on) {
      EXPECT_EQ(r.out.rfind(question + "  备份到 ", 0), 0u) << c.answer << r.out;
      EXPECT_TRUE(std::filesystem::exists(backupDir(ws))) << c.answer;
    } else {
      EXPECT_EQ(r.out, question) << c.answer;
      EXPECT_FALSE(std::filesystem::exists(ws / "backups")) << c.answer;
    }
  }
}

TEST(BackupAction, TwoBackupsInOneSecondShareTheFolder) {
  TempWorkspace ws;
  makeWorld(ws, "world", "first");
  runBackup(Config{});
  makeWorld(ws, "world", "second");
  runBackup(Config{});
  EXPECT_EQ(TreeDiff(SnapshotTree(ws / "servers"), SnapshotTree(backupDir(ws))), "");
}

TEST(BackupAction, Failures) {
  {  // A world that cannot be copied: the folders already written stay, no event.
    TempWorkspace ws;
    makeWorld(ws, "world", "main");
    makeWorld(ws, "world_nether", "nether");
    MakeLink("gone", ws / "servers/world_nether/region/r.9.9.mca");
    makeWorld(ws, "world_the_end", "end");
    auto r = runBackup(Config{});
    EXPECT_NE(r.out.find("    复制 world_nether ...\n  备份失败: "), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("world_the_end"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("备份完成"), std::string::npos) << r.out;
    EXPECT_TRUE(std::filesystem::exists(backupDir(ws) + "/world/level.dat"));
    EXPECT_EQ(panelLog(ws), "");
  }
  {  // The backup folder cannot be made.
    TempWorkspace ws;
    makeWorld(ws, "world", "main");
    WriteText(ws / "backups", "a file in the way");
    auto r = runBackup(Config{});
    EXPECT_NE(r.out.find(" ...\n  备份失败: "), std::string::npos) << r.out;
    EXPECT_EQ(panelLog(ws), "");
  }
  {  // server.properties that cannot be copied is left out silently.
    TempWorkspace ws;
    makeWorld(ws, "world", "main");
    std::filesystem::create_directories(ws / "servers/server.properties");
    auto r = runBackup(Config{});
    EXPECT_NE(r.out.find("  备份完成。\n"), std::string::npos) << r.out;
    EXPECT_FALSE(std::filesystem::exists(backupDir(ws) + "/server.properties"));
  }
}

TEST(WorldActions, DangerousLevelNamesTouchNothing) {
  for (const char* name : {"", ".", "..", "/", "a/b", "../world", "world/.."}) {
    TempWorkspace ws;
    makeWorld(ws, "world", "main");
    WriteText(ws / "servers/server.properties", "p\n");
    makeWorld(ws, "old-world", "backup");
    std::filesystem::create_directories(ws / "backups");
    std::filesystem::rename(ws / "servers/old-world", ws / "backups/world-20250101-000000");
    Tree before = SnapshotTree(ws.path());
    Config c;
    c.LevelName = name;
    std::string refusal = "  世界名称无效: " + std::string(name) + "（不能为空，不能含 /，不能是 . 或 ..）\n";
    auto r = runBackup(c, false, "y\n");
    EXPECT_EQ(r.out, refusal);
    r = RunInChild([&] { restoreAction(c, {.running = [] { return false; }, .now = {}}); }, "1\nyes\n");
    EXPECT_EQ(r.out, refusal);
    EXPECT_EQ(TreeDiff(before, SnapshotTree(ws.path())), "") << name;
  }
}

}  // namespace
