// `hestrel offsite ...`: the off-site copies of backups through restic.
#pragma once

#include <string>
#include <vector>

#include "workspace/config.h"

/// init | push [NAME] | list | check [--read-data-subset P] | pull SNAPSHOT |
/// forget [--keep N] [--keep-hourly H] ...; returns the exit status.
int offsiteCommand(const Config& config, const std::vector<std::string>& args);

/// After a successful backup, when offsiteAutoPush is set: the push of
/// `name`, on a thread of its own when `background` (the menu goes on),
/// otherwise before returning (a subcommand, after its backup is complete).
void autoPushAfterBackup(const Config& config, const std::string& name, bool background);
