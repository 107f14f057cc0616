/*
 * Lists backup folders, builds the confirmation question and runs a restore under the worlds'
 * lock. Restore checks the level name, takes the lock and returns kNoBackups for a missing or
 * empty folder. Otherwise it lets the chooser pick from ListBackups and refuses a running server.
 * It then confirms, hands the folder to restoreBackup and logs RESTORE.
 */
#include "ops/restore.h"

#include <algorithm>

#include "base/fd.h"
#include "base/fs.h"
#include "base/text.h"
#include "workspace/panel_log.h"
#include "world/backup.h"
#include "world/copy.h"
#include "world/manifest.h"
#include "world/restore.h"

Result<std::vector<BackupListing>> ListBackups(const Config& config, bool marks) {
  std::string backups = config.BackupsDir();
  Result<std::vector<DirEntry>> listing = listDir(backups);
  if (!listing.ok()) return listing.status();
  std::vector<BackupListing> found;
  // A backup still being made (or cut short) is not a backup.
  for (const DirEntry& e : *listing) {
    // Skips plain files and the staging folders that IsBackupStaging recognises by name.
    if (!e.dir || IsBackupStaging(e.name)) continue;
    BackupListing b{e.name};
    if (marks) {
      Result<std::optional<Manifest>> m = ReadManifest(JoinPath(backups, e.name));
      // A manifest that cannot be read counts the same as none: not checkable.
      b.checkable = m.ok() && m->has_value();
    }
    found.push_back(std::move(b));
  }
  std::reverse(found.begin(), found.end());
  return found;
}

std::string RestoreQuestion(const std::string& name, const std::vector<std::string>& entries) {
  std::string replaced;
  bool properties = false;
  for (const std::string& e : entries) {
    // Entries are joined with the Chinese enumeration comma, with control characters escaped so a
    // file name cannot break the question's text.
    replaced += (replaced.empty() ? "" : "、") + EscapeControls(e);
    // The server.properties note is added only when the backup holds that file at its top level.
    properties = properties || e == "server.properties";
  }
  std::string q = "恢复 " + EscapeControls(name) + " 将覆盖当前存档";
  if (!replaced.empty()) q += "，替换 " + replaced;
  if (properties) q += "（server.properties 将回到备份时的设置）";
  return q + "，确定?";
}

std::vector<std::string> BackupEntries(const Config& config, const std::string& name) {
  std::vector<std::string> out;
  Result<std::vector<DirEntry>> listing = listDir(JoinPath(config.BackupsDir(), name));
  if (!listing.ok()) return out;
  for (const DirEntry& e : *listing)
    if (e.name != kManifestName) out.push_back(e.name);
  std::sort(out.begin(), out.end());
  return out;
}

Result<Restored> Restore(const Config& config, ServerControl& server, Reporter& reporter,
                         const BackupChooser& choose, const std::function<Status()>& step) {
  if (Status s = CheckLevelName(config); !s.ok()) return s;
  // Held to the end: no run starts the server (or backs up, or restores)
  // while this one looks at the worlds and replaces them.
  Result<UniqueFd> lock = LockWorlds(config, "恢复失败", reporter);
  if (!lock.ok()) return lock.status();
  // Only a folder with no entries at all has nothing to offer; one with
  // only files lists no backups.
  Result<std::vector<DirEntry>> entries = listDir(config.BackupsDir());
  // kNoBackups only when the folder cannot be listed or has no entries; a folder holding only
  // files reaches the chooser with an empty list.
  if (!entries.ok() || entries->empty()) return Restored::kNoBackups;
  Result<std::vector<BackupListing>> listing = ListBackups(config);
  if (!listing.ok()) return Restored::kNoBackups;
  Result<std::optional<std::string>> chosen = choose(*listing);
  if (!chosen.ok()) return chosen.status();
  if (!chosen->has_value()) return Restored::kNotChosen;
  const std::string& name = **chosen;
  // The same running check is also handed to restoreBackup.
  auto running = [&server] { return server.IsRunning(); };
  if (running()) return Status::Error("请先关闭服务器再恢复存档！");
  // A decline returns here, before anything is replaced.
  if (!reporter.Confirm(RestoreQuestion(name, BackupEntries(config, name)), true)) return Restored::kDeclined;
  if (Status s = restoreBackup(config, JoinPath(config.BackupsDir(), name), step, running, reporter); !s.ok())
    return Status::Error("恢复失败: " + EscapeControls(s.message()));
  PanelLog(config, "RESTORE %s", name.c_str());
  return Restored::kDone;
}
