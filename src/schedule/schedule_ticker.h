// ScheduleTicker: what the process that fires schedules does at each look at
// the clock, as a state machine without input or output of its own: it is
// handed the schedules, the wall-clock time and the runs still queued or
// going, and says which runs start, which are skipped and which were missed.
#pragma once

#include <ctime>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "schedule/due_runs.h"

/// A run that does not start, and why (in Chinese, one line).
struct SkippedRun {
  DueRun run;
  std::string reason;
  bool operator==(const SkippedRun&) const = default;
};

class ScheduleTicker {
 public:
  struct Tick {
    std::vector<DueRun> start;         // to run, in the schedules' order
    std::vector<SkippedRun> skipped;   // due while the schedule's previous run still goes
    std::vector<MissedRuns> missed;    // passed while nothing looked (reported, never run)
  };

  /// Looks on from `checked`: the moment up to which an earlier look (of
  /// this process or of one before it) has dealt with every planned moment;
  /// nullopt starts at the first look, so nothing before it is due or missed.
  explicit ScheduleTicker(std::optional<std::time_t> checked) : checked_(checked) {}

  /// The runs planned in (checked, now]: the latest of a schedule's is due
  /// when it is at most a minute late, all others are missed (DueRuns). A
  /// schedule named in `busy` (its previous run queued or still going) is
  /// skipped. A clock set back makes nothing due until it passes the
  /// moment already dealt with.
  Tick Check(const std::vector<Schedule>& schedules, std::time_t now, const std::set<std::string>& busy);

  /// Up to where the planned moments have been dealt with (to persist).
  std::optional<std::time_t> checked() const { return checked_; }

  /// When to look next: the next minute boundary after `now`.
  static std::time_t NextLook(std::time_t now) { return now - (now % 60 + 60) % 60 + 60; }

 private:
  std::optional<std::time_t> checked_;
};

/// The reason of a run skipped because the schedule's previous run still goes.
inline constexpr char kPreviousRunGoing[] = "上一次运行尚未结束";
