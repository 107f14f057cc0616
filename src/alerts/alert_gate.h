// Alert gate: turns the events the system reports into the messages worth
// sending, so that a crash loop or a failure that repeats does not flood
// the operator's chat.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>

#include "alerts/alert_event.h"

class AlertGate {
 public:
  using Clock = std::chrono::steady_clock;

  /// The same alert is sent at most once per `repeat` (at least one minute).
  explicit AlertGate(std::chrono::minutes repeat);

  /// What to send for the notice, or nullopt when it is held back (and
  /// counted, so that the next message of its kind says how many were).
  ///
  /// An incident starts with a crash or a hang and ends with "recovered" or
  /// "gave up": its first alert is sent, the crashes and hangs during it are
  /// held back, and its end is sent once. A recovery without an incident is
  /// nothing to report. An incident that starts within `repeat` of the last
  /// sent one is quiet: its start and its recovery are held back too; giving
  /// up is always sent, since someone has to act. Any other event is held
  /// back when the same event about the same subject was sent within `repeat`.
  std::optional<AlertNotice> OnNotice(const AlertNotice& notice, Clock::time_point now, int64_t* heldBack);

  /// Whether an incident is open (a crash or a hang not yet followed by a
  /// recovery or giving up).
  bool inIncident() const { return incident_.has_value(); }

 private:
  struct Incident {
    bool quiet = false;  // its start was held back
  };
  struct Kept {
    std::optional<Clock::time_point> lastSent;
    int64_t held = 0;
  };

  std::optional<AlertNotice> pass(const AlertNotice& notice, Kept& kept, Clock::time_point now,
                                  int64_t* heldBack);
  bool recent(const Kept& kept, Clock::time_point now) const;

  std::chrono::minutes repeat_;
  std::optional<Incident> incident_;
  Kept incidents_;  // the crash/hang alerts, across incidents
  std::map<std::pair<AlertEvent, std::string>, Kept> others_;
};
