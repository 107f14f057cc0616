// Which scheduled runs are due: a pure function of the schedules and two
// looks at the clock, which the process that fires schedules calls at each
// tick and carries out.
#pragma once

#include <chrono>
#include <cstdint>
#include <ctime>
#include <string>
#include <vector>

#include "schedule/schedule.h"

struct DueRun {
  std::string name;
  std::time_t at;  // the planned moment
};

/// Planned moments that passed while nobody was looking.
struct MissedRuns {
  std::string name;
  std::time_t last;  // the latest of them
  int64_t count;     // how many, at most kMaxMissedCounted
};

struct DueCheck {
  std::vector<DueRun> due;
  std::vector<MissedRuns> missed;
};

inline constexpr int64_t kMaxMissedCounted = 1000;

/// For each schedule (in their order), the planned moments in
/// (lastChecked, now]. The latest is due when it is at most `lateness` old;
/// every other one, and the latest too when it is older, is missed: nothing
/// was looking then (no supervisor, a machine asleep, a clock set forward).
/// Missed runs are reported, never replayed, and a schedule is due at most
/// once per call. A clock set back (now <= lastChecked) makes nothing due:
/// moments already passed once are not run twice.
DueCheck DueRuns(const std::vector<Schedule>& schedules, std::time_t lastChecked, std::time_t now,
                 std::chrono::seconds lateness = std::chrono::seconds(60));
