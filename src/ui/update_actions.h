// The update check as the menu (entry 11) and `hestrel update` show it.
#pragma once

#include <string>
#include <vector>

#include "workspace/config.h"

/// Menu entry 11: the program's version, then the check of the server's
/// core (Ctrl-C ends it and returns to the menu), and the update to the
/// newest stable build when there is one (UpdateServer asks first).
void checkUpdatesAction(const Config& config);

/// `hestrel update --check`: prints the check and returns the exit status:
/// 0 when nothing is newer, 10 when an update is available, 1 on error.
/// `hestrel update [--version V] [--build N] [--in S] [--yes] [--force]`
/// updates (UpdateServer), `hestrel update --rollback` undoes the last
/// update (RollbackUpdate): 0 when done or nothing was newer, 1 otherwise.
int updateCommand(const Config& config, const std::vector<std::string>& args);

/// The exit status of `hestrel update --check` when an update is available.
inline constexpr int kUpdateAvailableExit = 10;
