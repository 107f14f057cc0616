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

/// Copies the found world folders and extra files into a new backup folder
/// named after LevelName and the local time `now`, printing its progress.
void backupWorlds(const Config& config, const WorldFiles& found, std::time_t now);

/// True when LevelName can name folders in the servers folder: one plain name.
/// Otherwise prints the refusal and returns false.
bool checkLevelName(const Config& config);
