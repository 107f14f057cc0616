// `hestrel alert ...`: adding, listing, removing and testing alert targets.
#pragma once

#include <string>
#include <vector>

#include "workspace/config.h"

/// Runs `hestrel alert add|list|remove|test ...` with the words after
/// "alert"; returns the exit status (1 with "错误: ..." on standard error).
int RunAlertCommand(const Config& config, const std::vector<std::string>& args);
