#include "schedule/due_runs.h"

namespace {

// The latest planned moment in (after, now], or nullopt. Looks back in
// growing windows, so that a long gap costs no more than a short one.
std::optional<std::time_t> LatestUpTo(const CronExpr& expr, std::time_t after, std::time_t now) {
  static constexpr std::time_t kWindows[] = {3600, 86400, 32 * 86400, 400 * 86400};
  for (std::time_t window : kWindows) {
    std::time_t from = std::max(after, now - window);
    std::optional<std::time_t> t = NextRun(expr, from);
    if (t && *t <= now) {
      for (std::optional<std::time_t> n = NextRun(expr, *t); n && *n <= now; n = NextRun(expr, *t)) t = n;
      return t;
    }
    if (from == after) return std::nullopt;
  }
  // Older than every window: walk forward from `after`.
  std::optional<std::time_t> t = NextRun(expr, after), latest;
  for (; t && *t <= now; t = NextRun(expr, *t)) latest = t;
  return latest;
}

}  // namespace

DueCheck DueRuns(const std::vector<Schedule>& schedules, std::time_t lastChecked, std::time_t now,
                 std::chrono::seconds lateness) {
  DueCheck check;
  if (now <= lastChecked) return check;
  for (const Schedule& s : schedules) {
    std::optional<std::time_t> latest = LatestUpTo(s.expr, lastChecked, now);
    if (!latest) continue;
    int64_t count = 0;
    for (std::optional<std::time_t> t = NextRun(s.expr, lastChecked); t && *t <= now && count < kMaxMissedCounted;
         t = NextRun(s.expr, *t))
      ++count;
    if (now - *latest <= lateness.count()) {
      check.due.push_back({s.name, *latest});
      if (count > 1) {
        // The latest before the one that is due.
        std::optional<std::time_t> before = LatestUpTo(s.expr, lastChecked, *latest - 1);
        check.missed.push_back({s.name, *before, count - 1});
      }
    } else {
      check.missed.push_back({s.name, *latest, count});
    }
  }
  return check;
}
