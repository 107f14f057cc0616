// The menu's world entries: backup and restore, asking the operator before
// they touch the worlds.
#pragma once

#include <ctime>
#include <functional>
#include <string>

#include "base/status.h"
#include "workspace/config.h"

/// Menu entry 7: copies the world folders and server.properties into a new backup folder.
void backupAction(const Config& config);
/// Menu entry 8: puts a chosen backup back in place of the current worlds.
void restoreAction(const Config& config);

/// `hestrel backup --verify NAME`: checks the backup folder NAME against its
/// manifest without restoring it; prints a summary and returns 0 when every
/// file agrees, else prints the bad files (or why it cannot check) and returns 1.
int verifyBackupCommand(const Config& config, const std::string& name);

/// What the two actions ask of the world around them. The plain actions use
/// the server manager's running test and the system clock.
struct ActionEnv {
  std::function<bool()> running;
  std::function<std::time_t()> now;
  std::function<Status()> step;  // the restore's steps (world/restore.h); tests cut them short
};
void backupAction(const Config& config, const ActionEnv& env);
void restoreAction(const Config& config, const ActionEnv& env);
