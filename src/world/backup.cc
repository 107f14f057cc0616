#include "world/backup.h"

#include <sys/stat.h>

#include "base/clock.h"
#include "base/fs.h"
#include "base/output.h"
#include "workspace/panel_log.h"
#include "world/copy.h"

namespace {

bool exists(const std::string& path, bool want_dir) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return false;
  return !want_dir || S_ISDIR(st.st_mode);
}

}  // namespace

WorldFiles worldDirs(const Config& config) {
  WorldFiles found;
  std::string servers = config.ServersDir();
  for (const char* suffix : {"", "_nether", "_the_end"}) {
    std::string name = config.LevelName + suffix;
    if (exists(JoinPath(servers, name), true)) found.worlds.push_back(name);
  }
  if (exists(JoinPath(servers, "server.properties"), false)) found.extras.push_back("server.properties");
  return found;
}

bool checkLevelName(const Config& config) {
  // The name becomes a path under servers; "", "." or ".." would name the
  // servers folder or the workspace itself, and a "/" would leave it.
  if (IsPlainName(config.LevelName)) return true;
  Print("  世界名称无效: " + config.LevelName + "（不能为空，不能含 /，不能是 . 或 ..）\n");
  return false;
}

void backupWorlds(const Config& config, const WorldFiles& found, std::time_t now) {
  std::string name = config.LevelName + "-" + FormatLocalTime(now, "%Y%m%d-%H%M%S");
  std::string dest = JoinPath(config.BackupsDir(), name);
  Print("  备份到 " + dest + " ...\n");
  if (Status s = MkdirAll(dest); !s.ok()) {
    Print("  备份失败: " + s.message() + "\n");
    return;
  }
  std::string servers = config.ServersDir();
  for (const std::string& world : found.worlds) {
    Print("    复制 " + world + " ...\n");
    if (Status s = copyDir(JoinPath(servers, world), JoinPath(dest, world)); !s.ok()) {
      Print("  备份失败: " + s.message() + "\n");
      return;
    }
  }
  // A missing copy of server.properties does not spoil the world backup.
  for (const std::string& extra : found.extras) copyFile(JoinPath(servers, extra), JoinPath(dest, extra));
  PanelLog(config, "BACKUP %s", name.c_str());
  Print("  备份完成。\n");
}
