// Alerts: the one call through which the supervisor, the backup and the
// scheduler tell the operator's chat of what happened.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "alerts/alert_event.h"
#include "alerts/alert_gate.h"
#include "alerts/alert_sender.h"
#include "alerts/alert_targets.h"
#include "base/status.h"
#include "workspace/config.h"

/// The name messages give the server: the serverName setting, or the
/// workspace folder's name.
std::string AlertServerName(const Config& config);

class Alerts {
 public:
  struct Options {
    std::string server;               // named in every message
    std::chrono::minutes repeat{30};  // the gate's repeat interval
    AlertSender::Options sender;      // its log writes the panel log
    std::function<Result<std::vector<AlertTarget>>()> targets = LoadAlertTargets;
    std::function<AlertGate::Clock::time_point()> steady = [] { return AlertGate::Clock::now(); };
  };

  /// The workspace's alerts: its settings, alerts.json read afresh at every
  /// notice (so a target added while the server runs counts at once), the
  /// panel log.
  explicit Alerts(const Config& config);
  explicit Alerts(Options options);

  /// Passes the notice through the gate and queues one message for each
  /// target that wants its event. Never waits for a receiver; safe from any
  /// thread.
  void Notify(const AlertNotice& notice);

  /// Waits, at most `wait`, until the queued messages are delivered or have
  /// failed (for a run that is about to exit).
  bool Drain(std::chrono::milliseconds wait) { return sender_.Drain(wait); }

 private:
  Options options_;
  std::mutex mu_;  // guards gate_
  AlertGate gate_;
  AlertSender sender_;
};

/// Free bytes for an unprivileged user on the file system holding the path.
Result<uint64_t> FreeBytes(const std::string& path);

/// The disk-low notice when `freeBytes` is below `thresholdMiB` MiB; nothing
/// when it is not, or the threshold is 0 (the check is off).
std::optional<AlertNotice> DiskLowNotice(uint64_t freeBytes, int64_t thresholdMiB);

/// The workspace's disk checked against the alertDiskFreeMiB setting; for a
/// periodic check (the supervisor's, every few minutes).
std::optional<AlertNotice> CheckWorkspaceDisk(const Config& config);
