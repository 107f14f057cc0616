/*
 * Decides at each look at the clock which runs start, which are skipped as busy, and which were
 * missed since the last handled moment.
 */
#include "schedule/schedule_ticker.h"

ScheduleTicker::Tick ScheduleTicker::Check(const std::vector<Schedule>& schedules, std::time_t now,
                                           const std::set<std::string>& busy) {
  Tick tick;
  if (!checked_) {
    checked_ = now;
    return tick;
  }
  // A repeated or earlier time returns nothing and leaves checked_ unchanged.
  if (now <= *checked_) return tick;
  DueCheck due = DueRuns(schedules, *checked_, now);
  checked_ = now;
  for (DueRun& run : due.due) {
    if (busy.contains(run.name))
      tick.skipped.push_back({std::move(run), kPreviousRunGoing});
    else
      tick.start.push_back(std::move(run));
  }
  tick.missed = std::move(due.missed);
  return tick;
}
