/*
 * Decides which alert notices go out and which are held back and counted. Crashes and hangs share
 * one Kept record, incidents_, plus an optional open Incident. Every other event gets a Kept per
 * (event, subject) in others_. recent() measures the time since that record's last send against
 * repeat_. pass() hands the held count to the caller, clears it and stamps the send time.
 * Recoveries and give-ups report the count without stamping it.
 */
#include "alerts/alert_gate.h"

#include <algorithm>

// A zero or negative interval becomes one minute.
AlertGate::AlertGate(std::chrono::minutes repeat) : repeat_(std::max(repeat, std::chrono::minutes(1))) {}

bool AlertGate::recent(const Kept& kept, Clock::time_point now) const {
  // A record never sent is never recent. With repeat 30 min and a send at 0, a notice at 29 min is
  // recent and one at exactly 30 min is not.
  return kept.lastSent && now - *kept.lastSent < repeat_;
}

std::optional<AlertNotice> AlertGate::pass(const AlertNotice& notice, Kept& kept, Clock::time_point now,
                                           int64_t* heldBack) {
  *heldBack = kept.held;
  kept.held = 0;
  kept.lastSent = now;
  return notice;
}

std::optional<AlertNotice> AlertGate::OnNotice(const AlertNotice& notice, Clock::time_point now,
                                               int64_t* heldBack) {
  *heldBack = 0;
  switch (notice.event) {
    case AlertEvent::Crashed:
    case AlertEvent::Hung:
      // A crash or hang while an incident is open only adds to the count.
      if (incident_) {
        ++incidents_.held;
        return std::nullopt;
      }
      // The incident opens even when quiet, so its later recovery knows to stay quiet too.
      incident_ = Incident{};
      if (recent(incidents_, now)) {
        incident_->quiet = true;
        ++incidents_.held;
        return std::nullopt;
      }
      return pass(notice, incidents_, now, heldBack);
    case AlertEvent::Recovered: {
      // Recovery does not stamp lastSent. The next quiet window is therefore measured from the
      // incident's start alert, not from its end.
      if (!incident_) return std::nullopt;
      bool quiet = incident_->quiet;
      incident_.reset();
      if (quiet) {
        ++incidents_.held;
        return std::nullopt;
      }
      *heldBack = incidents_.held;
      incidents_.held = 0;
      return notice;
    }
    case AlertEvent::GaveUp:
      // Giving up ignores quiet and the interval. It reports every crash, hang and quiet recovery
      // counted since the last send.
      incident_.reset();
      *heldBack = incidents_.held;
      incidents_.held = 0;
      return notice;
    case AlertEvent::Test:
      return notice;
    default: {
      // operator[] creates a zeroed Kept on first use, so the first notice for a pair is always
      // sent.
      Kept& kept = others_[{notice.event, notice.subject}];
      if (recent(kept, now)) {
        ++kept.held;
        return std::nullopt;
      }
      return pass(notice, kept, now, heldBack);
    }
  }
}
