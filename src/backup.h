// World backup and restore.
#pragma once

#include "config.h"

/// Menu entry 7: copies the world folders and server.properties into a new backup folder.
void backupAction(const Config& config);
/// Menu entry 8: puts a chosen backup back in place of the current worlds.
void restoreAction(const Config& config);
