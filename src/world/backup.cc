#include "world/backup.h"

#include <sys/stat.h>
#include <sys/statvfs.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>

#include "base/clock.h"
#include "base/fs.h"
#include "base/output.h"
#include "base/text.h"
#include "workspace/panel_log.h"
#include "workspace/run_files.h"
#include "world/check_record.h"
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
  if (config.BackupScope != "server") return found;
  found.scope = "server";
  for (const char* list : kServerLists)
    if (exists(JoinPath(servers, list), false)) found.extras.push_back(list);
  for (const char* folder : kServerFolders)
    if (exists(JoinPath(servers, folder), true)) found.folders.push_back(folder);
  return found;
}

Status CheckLevelName(const Config& config) {
  // The name becomes a path under servers; "", "." or ".." would name the
  // servers folder or the workspace itself, and a "/" would leave it.
  if (IsPlainName(config.LevelName)) return {};
  return Status::Error("世界名称无效: " + config.LevelName + "（不能为空，不能含 /，不能是 . 或 ..）");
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

std::string megabytes(uint64_t bytes) { return Sprintf("%.1f MB", static_cast<double>(bytes) / 1048576); }

// Refuses a copy that does not fit in the free space of the backups' file
// system; files that will be linked to the previous backup need none.
// Returns the bytes of the backup.
Result<uint64_t> checkSpace(const std::string& servers, const WorldFiles& found, const std::string& backups,
                            IncrementalCopy& copy) {
  std::vector<std::string> tops = found.worlds;
  tops.insert(tops.end(), found.folders.begin(), found.folders.end());
  tops.insert(tops.end(), found.extras.begin(), found.extras.end());
  Result<IncrementalCopy::Plan> plan = copy.Look(servers, tops);
  if (!plan.ok()) return plan.status();
  uint64_t need = plan->total - std::min(plan->total, plan->shared);
  struct statvfs fs;
  if (::statvfs(backups.c_str(), &fs) != 0) return Status::FromErrno("statvfs", backups, errno);
  uint64_t free = static_cast<uint64_t>(fs.f_bavail) * fs.f_frsize;
  if (need > free)
    return Status::Error("空间不足: 备份需要 " + megabytes(need) + "，" + backups + " 所在磁盘只剩 " +
                         megabytes(free));
  return plan->total;
}

// Copies the worlds and extras into the staging folder; files unchanged
// since the previous backup are linked to it.
Status copyInto(const std::string& servers, const WorldFiles& found, const std::string& staging,
                Reporter* reporter, CopyProgress* progress, IncrementalCopy& copy) {
  copy.SetMeter(progress->meter());
  std::vector<std::string> dirs = found.worlds;
  dirs.insert(dirs.end(), found.folders.begin(), found.folders.end());
  for (const std::string& world : dirs) {
    progress->endLine();
    if (reporter) reporter->Detail("复制 " + world + " ...", 1);
    if (Status s = copy.CopyDir(JoinPath(servers, world), JoinPath(staging, world), world); !s.ok()) return s;
  }
  for (const std::string& extra : found.extras) {
    // Only a file can be copied; anything else in its place is left out.
    std::string from = JoinPath(servers, extra);
    if (!isRegularFile(from)) continue;
    if (Status s = copy.CopyFile(from, JoinPath(staging, extra), extra); !s.ok()) return s;
  }
  progress->endLine();
  return {};
}

// Flushes the copy to disk; the backup folder gets the servers folder's permission bits.
Status finishCopy(const std::string& servers, const std::string& staging) {
  struct stat st;
  if (::stat(servers.c_str(), &st) != 0) return Status::FromErrno("stat", servers, errno);
  if (::chmod(staging.c_str(), st.st_mode & 0777) != 0) return Status::FromErrno("chmod", staging, errno);
  return SyncDir(staging, true);
}

// A finished backup's name split for ordering: its time stamp and its number
// (1 for the first backup of that second).
bool splitBackupName(const std::string& world, const std::string& name, std::string* stamp, int64_t* number) {
  if (name.size() < world.size() + 16 || name.compare(0, world.size(), world) != 0 ||
      name[world.size()] != '-')
    return false;
  std::string_view rest = std::string_view(name).substr(world.size() + 1);
  // YYYYMMDD-HHMMSS
  for (size_t k = 0; k < 15; ++k) {
    bool digit = rest[k] >= '0' && rest[k] <= '9';
    if (k == 8 ? rest[k] != '-' : !digit) return false;
  }
  *stamp = std::string(rest.substr(0, 15));
  rest.remove_prefix(15);
  *number = 1;
  if (rest.empty()) return true;
  if (rest.size() < 2 || rest[0] != '-' || rest[1] == '0' || rest.size() > 10) return false;
  for (char c : rest.substr(1))
    if (c < '0' || c > '9') return false;
  *number = ParseInt64(rest.substr(1)).value_or(0);
  return *number >= 2;
}

// A path as it may be shown: control bytes as %XX, so that a file's name
// cannot move the operator's cursor.
std::string shownPath(const std::string& path) {
  std::string out;
  for (unsigned char c : path) {
    if (c >= 0x20 && c != 0x7f) {
      out += static_cast<char>(c);
      continue;
    }
    out += Sprintf("%%%02X", c);
  }
  return out;
}

// Files of the previous backup found damaged: the operator hears of each,
// and so does the panel log.
void reportDamage(const Config& config, const IncrementalCopy& copy, const BackupOptions& options) {
  if (copy.damaged().empty()) return;
  std::string previous = BaseName(copy.previousDir());
  for (const VerifyProblem& p : copy.damaged()) {
    std::string problem = DescribeProblem({p.kind, shownPath(p.path)});
    PanelLog(config, "DAMAGE %s: %s", previous.c_str(), problem.c_str());
    if (options.reporter)
      options.reporter->Note("注意: 旧备份 " + previous + " 已损坏: " + problem + "，本次改从世界复制该文件");
  }
}

}  // namespace

bool SplitBackupName(const std::string& world, const std::string& name, std::string* stamp, int64_t* number) {
  return splitBackupName(world, name, stamp, number);
}

bool IsBackupOf(const std::string& world, const std::string& name) {
  std::string stamp;
  int64_t number;
  return splitBackupName(world, name, &stamp, &number);
}

Result<std::string> backupWorlds(const Config& config, const WorldFiles& found, std::time_t now,
                                 const BackupOptions& options) {
  std::string backups = config.BackupsDir();
  std::string servers = config.ServersDir();
  removeStaging(backups);
  std::string name = freeName(backups, config.LevelName + "-" + FormatLocalTime(now, "%Y%m%d-%H%M%S"));
  if (options.reporter) options.reporter->Detail("备份到 " + JoinPath(backups, name) + " ...");
  if (Status s = MkdirAll(backups); !s.ok()) return s;
  // Nothing is paused or copied for a backup that cannot fit.
  std::string records = RunFilesOf(RootDir()).dir;
  IncrementalCopy copy(FindPreviousBackup(backups, config.LevelName, records));
  Result<uint64_t> size = checkSpace(servers, found, backups, copy);
  if (!size.ok()) return size.status();
  if (options.beforeCopy) {
    if (Status s = options.beforeCopy(); !s.ok()) return s;
    copy.SetCheck(options.duringCopy);
    // The save has just written what the server held.
    size = checkSpace(servers, found, backups, copy);
  }
  // The copy is made under a hidden name and gets its own only when it is
  // complete and on disk: a backup that failed never looks like one.
  std::string staging = JoinPath(backups, kBackupStaging + name);
  Status s = size.status();
  if (s.ok()) s = MakeRealDir(staging, 0700);
  if (s.ok()) {
    CopyProgress progress(*size, options.reporter);
    s = copyInto(servers, found, staging, options.reporter, &progress, copy);
  }
  // The server writes again as soon as the copy is made; flushing it to disk
  // needs no pause.
  if (options.beforeCopy && options.afterCopy) {
    Status after = options.afterCopy();
    if (s.ok()) s = after;
  }
  // The manifest goes in last: a backup with one is complete.
  if (Status hashed = copy.Finish(); s.ok()) s = hashed;
  // Damage is known once every check has ended (some run beside the copy).
  reportDamage(config, copy, options);
  if (s.ok()) s = WriteManifest(staging, copy.manifest(), found.scope);
  if (s.ok()) s = finishCopy(servers, staging);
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
    return s;
  }
  // Makes the new name durable; the backup is complete either way.
  SyncDir(backups, false);
  // Without it the next backup reads the files it would link first.
  WriteCheckRecord(records, config.LevelName, {name, copy.checked()});
  PanelLog(config, "BACKUP %s", name.c_str());
  return name;
}

Result<std::vector<std::string>> pruneBackups(const Config& config, int64_t keep, const std::string& made) {
  std::vector<std::string> deleted;
  if (keep <= 0) return deleted;
  std::string backups = config.BackupsDir();
  Result<std::vector<DirEntry>> listing = listDir(backups);
  if (!listing.ok()) return listing.status();
  struct Found {
    std::string stamp;
    int64_t number;
    std::string name;
  };
  std::vector<Found> older;
  for (const DirEntry& e : *listing) {
    Found f;
    // Only real folders: listDir types entries without following links.
    if (!e.dir || e.name == made || !splitBackupName(config.LevelName, e.name, &f.stamp, &f.number)) continue;
    f.name = e.name;
    older.push_back(std::move(f));
  }
  // Newest first; the backup just made is one of those kept.
  std::sort(older.begin(), older.end(), [](const Found& a, const Found& b) {
    return a.stamp != b.stamp ? a.stamp > b.stamp : a.number > b.number;
  });
  size_t keepOlder = static_cast<size_t>(keep - 1);
  Status failed;
  for (size_t k = keepOlder; k < older.size(); ++k) {
    const std::string& name = older[k].name;
    // Out of sight first, so that a deletion cut short never leaves half a
    // backup under a backup's name; the next backup clears what is left.
    std::string doomed = JoinPath(backups, kBackupStaging + std::string("old-") + name);
    int err = RenameNoReplace(JoinPath(backups, name), doomed);
    if (err != 0) {
      if (failed.ok()) failed = Status::FromErrno("rename", JoinPath(backups, name), err);
      continue;
    }
    PanelLog(config, "PRUNE  %s", name.c_str());
    deleted.push_back(name);
    std::error_code ec;
    std::filesystem::remove_all(doomed, ec);
  }
  // Shared files of the backup just made lost a name, which moved their ctime.
  if (!deleted.empty()) RenewCheckRecord(RunFilesOf(RootDir()).dir, backups, config.LevelName);
  if (!failed.ok()) return failed;
  return deleted;
}
