// Server jar acquisition for Paper, Vanilla and Fabric.
#pragma once

#include <string>

#include "config.h"
#include "status.h"

/// Downloads the jar of the core and version into the servers directory and
/// returns its file name ("<core>-<version>.jar").
Result<std::string> downloadCore(const Config& config, const std::string& core, const std::string& version);
