// Alert targets as an operator sees them, and the test message that proves
// one is set up right; for the alert subcommand and the panel alike.
#pragma once

#include <string>
#include <vector>

#include "alerts/alert_targets.h"
#include "base/status.h"
#include "workspace/config.h"

/// One target with its secrets masked: what may be shown anywhere.
struct AlertTargetView {
  std::string name;
  std::string type;    // "dingtalk"
  std::string url;     // masked
  std::string secret;  // masked; "" when none is set
  std::string group;   // OneBot's group number
  std::string token;   // masked; "" when none is set
  std::vector<std::string> events;       // "crashed", ...
  std::vector<std::string> eventLabels;  // "服务器崩溃", ...
};

AlertTargetView ViewAlertTarget(const AlertTarget& target);

/// Every target of alerts.json, masked.
Result<std::vector<AlertTargetView>> AlertTargetViews();

/// How a test message went: sent or not (with the reason), and the
/// receiver's answer ("接收方应答: HTTP 200 ..."; "" when none came).
struct AlertTestOutcome {
  Status sent;
  std::string answer;
};

/// Sends a test message to the target named `name` and waits for the
/// receiver's answer (at most 5 s); writes its ALERT line to the panel log.
/// An error when no such target exists or alerts.json cannot be read.
Result<AlertTestOutcome> SendTestAlert(const Config& config, const std::string& name);
