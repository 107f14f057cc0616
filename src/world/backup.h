// World backup and restore: the world folders of the configured world, copied
// into time-stamped backup folders (restore.h puts them back).
#pragma once

#include <ctime>
#include <string>
#include <vector>

#include "workspace/config.h"

/// The world folders and extra files found directly in the servers folder.
struct WorldFiles {
  std::vector<std::string> worlds;  ///< LevelName, LevelName_nether, LevelName_the_end that are folders
  std::vector<std::string> extras;  ///< "server.properties" when it exists
};

/// Finds the world folders of LevelName (links followed) and server.properties.
WorldFiles worldDirs(const Config& config);

/// The hidden name prefix of a backup being made in the backups folder; it
/// is renamed to its final name once complete.
inline constexpr char kBackupStaging[] = ".hestrel-backup-";
/// True for a backup being made or left over by one cut short.
bool IsBackupStaging(const std::string& name);

/// Copies the found world folders and extra files into a new backup folder
/// named after LevelName and the local time `now`, printing its progress.
/// The copy is made under a hidden name and gets its own name only once it
/// is complete and on disk. The caller holds the start lock.
void backupWorlds(const Config& config, const WorldFiles& found, std::time_t now);

/// True when LevelName can name folders in the servers folder: one plain name.
/// Otherwise prints the refusal and returns false.
bool checkLevelName(const Config& config);
