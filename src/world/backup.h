// World backup and restore: the world folders of the configured world, copied
// into time-stamped backup folders (restore.h puts them back).
#pragma once

#include <ctime>
#include <functional>
#include <string>
#include <vector>

#include "base/reporter.h"
#include "base/status.h"
#include "workspace/config.h"

/// The world folders and extra files found directly in the servers folder.
struct WorldFiles {
  std::vector<std::string> worlds;  ///< LevelName, LevelName_nether, LevelName_the_end that are folders
  std::vector<std::string> extras;  ///< "server.properties" when it exists; in the server scope the lists too
  /// In the server scope: the folders of plugins, mods and their
  /// configuration that exist ("plugins", "mods", "config").
  std::vector<std::string> folders;
  std::string scope = "world";  ///< what the manifest records
};

/// The server's lists a backup of the whole server holds besides server.properties.
inline constexpr const char* kServerLists[] = {"ops.json", "whitelist.json", "banned-players.json",
                                               "banned-ips.json"};
/// The folders of plugins, mods and their configuration it holds.
inline constexpr const char* kServerFolders[] = {"plugins", "mods", "config"};

/// Finds the world folders of LevelName (links followed) and server.properties;
/// with backupScope "server" also the server's lists and the folders of
/// plugins, mods and configuration (never jars, logs, caches or anything of
/// the workspace's own).
WorldFiles worldDirs(const Config& config);

/// The hidden name prefix of a backup being made in the backups folder; it
/// is renamed to its final name once complete.
inline constexpr char kBackupStaging[] = ".hestrel-backup-";
/// True for a backup being made or left over by one cut short.
bool IsBackupStaging(const std::string& name);

/// How a backup reports and what it asks of its caller.
struct BackupOptions {
  /// Told the steps ("备份到 ...", "复制 ..."), the copy's progress and what
  /// the operator should know (a file of an older backup found damaged, also
  /// a panel log line); null: nobody.
  Reporter* reporter = nullptr;
  /// Called once the copy is known to fit, before anything is copied (the
  /// running server's saving is paused here). An error ends the backup with
  /// nothing copied.
  std::function<Status()> beforeCopy;
  /// Called when the copy has ended, whether or not it succeeded, if
  /// beforeCopy was called (saving goes back on here). An error fails the
  /// backup (the world may have changed during the copy).
  std::function<Status()> afterCopy;
  /// Asked before each file is put in place, once beforeCopy has succeeded:
  /// an error ends the copy there and fails the backup (the server that was
  /// paused has ended, and the world may be written again).
  std::function<Status()> duringCopy;
  /// After a successful backup, the finished backups of the world beyond the
  /// newest `keep` are deleted; 0 keeps all.
  int64_t keep = 0;
};

/// Copies the found world folders and extra files into a new backup folder
/// named after LevelName and the local time `now`, and returns its name.
/// Refuses before copying when the copy does not fit in the backups' file
/// system. The copy is made under a hidden name and gets its own name only
/// once it is complete and on disk. The caller holds the start lock.
Result<std::string> backupWorlds(const Config& config, const WorldFiles& found, std::time_t now,
                                 const BackupOptions& options = {});

/// True for the name of a finished backup of the world: the world's name, a
/// hyphen, the time stamp, and the number a second backup in the same
/// second gets.
bool IsBackupOf(const std::string& world, const std::string& name);
/// A finished backup's name split into its time stamp ("YYYYMMDD-HHMMSS",
/// local time) and its number (1 for the first backup of that second);
/// false when it names no finished backup of `world`.
bool SplitBackupName(const std::string& world, const std::string& name, std::string* stamp, int64_t* number);

/// Deletes the finished backups of LevelName beyond the newest `keep`, never
/// `made` (the backup just made) and nothing else; a panel log event for
/// each. Returns the names deleted; a failure to delete one is returned as
/// an error after the others were tried.
Result<std::vector<std::string>> pruneBackups(const Config& config, int64_t keep, const std::string& made);

/// Ok when LevelName can name folders in the servers folder: one plain name;
/// otherwise the refusal.
Status CheckLevelName(const Config& config);
