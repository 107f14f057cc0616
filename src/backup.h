// World backup and restore: the world folders of the configured world, copied
// into time-stamped backup folders and put back from them.
#pragma once

#include <ctime>
#include <functional>
#include <string>
#include <vector>

#include "config.h"
#include "status.h"

/// The world folders and extra files found directly in the servers folder.
struct WorldFiles {
  std::vector<std::string> worlds;  ///< LevelName, LevelName_nether, LevelName_the_end that are folders
  std::vector<std::string> extras;  ///< "server.properties" when it exists
};

/// Finds the world folders of LevelName (links followed) and server.properties.
WorldFiles worldDirs(const Config& config);

/// Menu entry 7: copies the world folders and server.properties into a new backup folder.
void backupAction(const Config& config);
/// Menu entry 8: puts a chosen backup back in place of the current worlds.
void restoreAction(const Config& config);

/// What the two actions ask of the world around them. The plain actions use
/// the server manager's running test and the system clock.
struct ActionEnv {
  std::function<bool()> running;
  std::function<std::time_t()> now;
  std::function<Status()> step;  // the restore's steps (restore.h); tests cut them short
};

/// The hidden name prefix of a backup being made in the backups folder; it
/// is renamed to its final name once complete.
inline constexpr char kBackupStaging[] = ".hestrel-backup-";
/// True for a backup being made or left over by one cut short.
bool IsBackupStaging(const std::string& name);
void backupAction(const Config& config, const ActionEnv& env);
void restoreAction(const Config& config, const ActionEnv& env);

/// True when LevelName can name folders in the servers folder: one plain name.
/// Otherwise prints the refusal and returns false.
bool checkLevelName(const Config& config);
