// The verify action: a backup read whole and compared with its manifest,
// without restoring it.
#pragma once

#include <string>

#include "base/reporter.h"
#include "base/status.h"
#include "workspace/config.h"
#include "world/manifest.h"

/// Checks the backup folder `name` (as the restore lists it) against its
/// manifest. The report lists the files that disagree (none: the backup is
/// whole); an error says why it cannot check (no such backup, no manifest,
/// a damaged manifest, a read error). Reports the step "校验 NAME ...".
Result<VerifyReport> VerifyBackup(const Config& config, const std::string& name, Reporter& reporter);
