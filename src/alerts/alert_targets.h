// Alert targets: where alerts go (a chat robot, a QQ group, any webhook),
// kept in alerts.json beside config.json, readable by its owner only.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "alerts/alert_event.h"
#include "base/status.h"

enum class AlertType { Webhook, Feishu, Dingtalk, Wecom, Onebot, Discord };

/// "webhook", "feishu", ...
const char* AlertTypeName(AlertType type);

/// One place alerts are sent to.
struct AlertTarget {
  std::string name;
  AlertType type = AlertType::Webhook;
  std::string url;
  std::string secret;  // signing secret (feishu, dingtalk, webhook); may be empty
  std::string group;   // onebot: the QQ group id, digits
  std::string token;   // onebot: the access token; may be empty
  std::vector<AlertEvent> events;

  /// Whether the target wants the event (a test goes to every target).
  bool Wants(AlertEvent event) const;
  bool operator==(const AlertTarget&) const = default;
};

/// The file: alerts.json in the workspace root.
std::string AlertTargetsFile();

/// What `alert add` was given, before it is checked.
struct AlertTargetInput {
  std::string name, type, url, secret, group, token, events;
  bool hasEvents = false;
};

/// The target the input describes, or an error saying what is wrong (an
/// unknown type, a URL that is not http(s), a missing group, a secret the
/// type does not take, an unknown event).
Result<AlertTarget> MakeAlertTarget(const AlertTargetInput& input);

/// The targets from alerts.json; none when it does not exist; an error naming
/// the file when it cannot be read or is not a list of valid targets.
Result<std::vector<AlertTarget>> LoadAlertTargets();
/// Replaces alerts.json safely (temporary file, flush, rename), mode 0600.
Status SaveAlertTargets(const std::vector<AlertTarget>& targets);

/// Decodes and encodes the file's content (for tests and the loader).
Result<std::vector<AlertTarget>> DecodeAlertTargets(std::string_view content);
std::string EncodeAlertTargets(const std::vector<AlertTarget>& targets);

/// Adds a target (an error when the name is taken) or removes one (an error
/// when there is none of that name); nothing is saved on error.
Status AddAlertTarget(const AlertTarget& target);
Status RemoveAlertTarget(std::string_view name);

/// A secret shown without giving it away: its first characters (at most 4,
/// fewer for a short secret) then "…"; empty stays empty.
std::string MaskSecret(std::string_view secret);
/// A URL with every long path segment and query value masked the same way,
/// since robots' URLs carry their keys ("https://oapi.dingtalk.com/robot/send?access_token=abcd…").
std::string MaskUrl(std::string_view url);
