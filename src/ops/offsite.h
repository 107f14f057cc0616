// The off-site actions for every front end: a push with its alert, and the
// push that follows a successful backup when the setting asks for it.
#pragma once

#include <optional>
#include <string>

#include "alerts/alert_event.h"
#include "base/reporter.h"
#include "base/status.h"
#include "offsite/restic.h"
#include "workspace/config.h"

/// What the alert targets hear of a push: "offsite-failed" with its error;
/// nothing when it succeeded.
std::optional<AlertNotice> OffsiteAlert(const Result<PushResult>& pushed);

/// Pushes the backup `name` (empty: the newest) and tells the alert targets
/// of a failure (waiting a while for them: the caller may end soon after).
Result<PushResult> PushBackup(const Config& config, const std::string& name, Reporter& reporter);

/// The operator's summary of a push ("已发送 ...: 新增 N 个文件，...").
std::string DescribePush(const PushResult& pushed);
