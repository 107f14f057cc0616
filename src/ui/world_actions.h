// The menu's world entries: backup and restore, asking the operator before
// they touch the worlds.
#pragma once

#include <ctime>
#include <functional>
#include <string>
#include <vector>

#include "base/status.h"
#include "server/save_hold.h"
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
  /// Pauses the running server's saving for the copy; empty: through its supervisor.
  std::function<Result<SaveHold>()> hold;
  bool progress = false;  // a progress line on long copies
};
void backupAction(const Config& config, const ActionEnv& env);
void restoreAction(const Config& config, const ActionEnv& env);

/// `hestrel backup [--keep N]`: the backup without questions, a running
/// server's consistently. Prints only the new backup's name (and on a
/// terminal the progress line); an error goes to standard error as
/// "错误: ..." with exit status 1. Returns the exit status.
int backupCommand(const Config& config, const std::vector<std::string>& args);
