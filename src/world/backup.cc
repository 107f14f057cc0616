#include "world/backup.h"

#include <sys/stat.h>

#include <cerrno>
#include <filesystem>

#include "base/clock.h"
#include "base/fs.h"
#include "base/output.h"
#include "workspace/panel_log.h"
#include "world/copy.h"
#include "world/incremental.h"
#include "world/manifest.h"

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

bool IsBackupStaging(const std::string& name) { return name.rfind(kBackupStaging, 0) == 0; }

namespace {

bool isRegularFile(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Removes what backups cut short left behind (we hold the start lock, so no
// other backup is under way).
void removeStaging(const std::string& backups) {
  Result<std::vector<DirEntry>> listing = listDir(backups);
  if (!listing.ok()) return;
  for (const DirEntry& e : *listing) {
    if (!IsBackupStaging(e.name)) continue;
    std::error_code ec;
    std::filesystem::remove_all(JoinPath(backups, e.name), ec);
  }
}

// The first of name, name-2, name-3, ... that is not taken.
std::string freeName(const std::string& backups, const std::string& name) {
  struct stat st;
  std::string candidate = name;
  for (int n = 2; ::lstat(JoinPath(backups, candidate).c_str(), &st) == 0; ++n)
    candidate = name + "-" + std::to_string(n);
  return candidate;
}

// Copies the worlds and extras into the staging folder, files unchanged
// since the previous backup linked to it, writes the manifest last and
// flushes them to disk.
Status copyInto(const std::string& servers, const WorldFiles& found, const std::string& staging,
                IncrementalCopy& copy) {
  for (const std::string& world : found.worlds) {
    Print("    复制 " + world + " ...\n");
    if (Status s = copy.CopyDir(JoinPath(servers, world), JoinPath(staging, world), world); !s.ok()) return s;
  }
  for (const std::string& extra : found.extras) {
    // Only a file can be copied; anything else in its place is left out.
    std::string from = JoinPath(servers, extra);
    if (!isRegularFile(from)) continue;
    if (Status s = copy.CopyFile(from, JoinPath(staging, extra), extra); !s.ok()) return s;
  }
  if (Status s = WriteManifest(staging, copy.manifest()); !s.ok()) return s;
  // The backup folder gets the servers folder's permission bits.
  struct stat st;
  if (::stat(servers.c_str(), &st) != 0) return Status::FromErrno("stat", servers, errno);
  if (::chmod(staging.c_str(), st.st_mode & 0777) != 0) return Status::FromErrno("chmod", staging, errno);
  return SyncDir(staging, true);
}

}  // namespace

void backupWorlds(const Config& config, const WorldFiles& found, std::time_t now) {
  std::string backups = config.BackupsDir();
  removeStaging(backups);
  std::string name = freeName(backups, config.LevelName + "-" + FormatLocalTime(now, "%Y%m%d-%H%M%S"));
  Print("  备份到 " + JoinPath(backups, name) + " ...\n");
  // The copy is made under a hidden name and gets its own only when it is
  // complete and on disk: a backup that failed never looks like one.
  std::string staging = JoinPath(backups, kBackupStaging + name);
  Status s = MkdirAll(backups);
  if (s.ok()) s = MakeRealDir(staging, 0700);
  IncrementalCopy copy(FindPreviousBackup(backups, config.LevelName));
  if (s.ok()) s = copyInto(config.ServersDir(), found, staging, copy);
  while (s.ok()) {
    int err = RenameNoReplace(staging, JoinPath(backups, name));
    if (err == 0) break;
    if (err != EEXIST)
      s = Status::FromErrno("rename", staging, err);
    else
      name = freeName(backups, name);
  }
  if (!s.ok()) {
    std::error_code ec;
    std::filesystem::remove_all(staging, ec);
    Print("  备份失败: " + s.message() + "\n");
    return;
  }
  // Makes the new name durable; the backup is complete either way.
  SyncDir(backups, false);
  PanelLog(config, "BACKUP %s", name.c_str());
  Print("  备份完成。\n");
}
