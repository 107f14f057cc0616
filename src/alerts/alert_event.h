// Alert events: what can happen to the server that an operator may want to
// hear of, their names on the command line and their Chinese labels.
#pragma once

#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/status.h"

enum class AlertEvent {
  Crashed,
  Recovered,
  GaveUp,
  Hung,
  BackupFailed,
  TaskFailed,
  DiskLow,
  Started,
  Stopped,
  BackupOk,
  PlayerJoin,
  PlayerLeave,
  OffsiteFailed,
  Test,  // `hestrel alert test`; sent to every target whatever its events
};

/// The id used in --events and alerts.json ("crashed", "gave-up", ...).
const char* AlertEventId(AlertEvent event);
/// The Chinese label shown in messages ("服务器崩溃", ...).
const char* AlertEventLabel(AlertEvent event);
/// The event of an id; nullopt for an unknown id (and for "test").
std::optional<AlertEvent> AlertEventFromId(std::string_view id);

/// The events a target gets when none are chosen: the failures and the
/// recoveries.
std::vector<AlertEvent> DefaultAlertEvents();
/// Every event a target may choose, in the order of the table.
std::vector<AlertEvent> ChoosableAlertEvents();

/// A comma-separated list of event ids; an error naming the unknown id and
/// listing the known ones. An empty list is an error too.
Result<std::vector<AlertEvent>> ParseAlertEvents(std::string_view list);

/// What a part of the system reports: the event, what it is about (a task's
/// or player's name, empty for the server itself: events with different
/// subjects are told apart by the repeat rule) and its details (an exit code
/// and the last console lines, a backup's error).
struct AlertNotice {
  AlertEvent event = AlertEvent::Test;
  std::string subject;
  std::string details;
};

/// One message on its way to the targets.
struct AlertMessage {
  AlertEvent event = AlertEvent::Test;
  std::string server;  // the serverName setting, or the workspace folder's name
  std::time_t time = 0;
  std::string subject;
  std::string details;
  int64_t heldBack = 0;  // alerts of the same kind not sent since the last one
};

/// The message's text: one short Chinese paragraph naming the server, the
/// event, the time, the details and what to do.
std::string AlertText(const AlertMessage& message);
