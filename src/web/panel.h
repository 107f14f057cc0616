// The web panel: `hestrel web` serves status, start/stop, the live console,
// backups and the panel log to browsers, and controls the server through
// the supervisor as the menu does.
#pragma once

#include "workspace/config.h"

/// Runs the panel in the foreground until SIGINT or SIGTERM; the server is
/// never stopped by that. Returns the exit status.
int RunWebPanel(const Config& config);

/// `hestrel web [passwd]`: the panel, or setting its password.
int RunWebCommand(const Config& config, int argc, char** argv);
