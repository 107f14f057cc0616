#include "schedule/due_runs.h"

#include <gtest/gtest.h>

#include "time_zone.h"

namespace {

Schedule Make(const char* name, const char* cron) {
  Result<Schedule> s = ParseSchedule(name, cron, {"backup"});
  EXPECT_TRUE(s.ok()) << s.message();
  return *s;
}

std::string Text(const DueCheck& c) {
  std::string out;
  for (const DueRun& d : c.due) out += "due " + d.name + " " + LocalText(d.at) + "; ";
  for (const MissedRuns& m : c.missed)
    out += "missed " + m.name + " " + std::to_string(m.count) + " last " + LocalText(m.last) + "; ";
  return out;
}

TEST(DueRuns, SaysWhichRunsAreDueAndWhichWereMissed) {
  ScopedTimeZone zone("Asia/Shanghai");
  std::vector<Schedule> schedules = {Make("nightly", "0 4 * * *"), Make("quarter", "*/15 * * * *"),
                                     Make("monday", "30 3 * * mon")};
  struct Case {
    const char* lastChecked;
    const char* now;
    const char* want;
  } cases[] = {
      // A tick of one second, nothing planned in it.
      {"2026-06-01 03:59:58", "2026-06-01 03:59:59", ""},
      // The tick that reaches 04:00, and the next one, which must not fire again.
      {"2026-06-01 03:59:59", "2026-06-01 04:00:00", "due nightly 2026-06-01 04:00 CST; due quarter 2026-06-01 04:00 CST; "},
      {"2026-06-01 04:00:00", "2026-06-01 04:00:01", ""},
      // A tick that came a little late still fires, once.
      {"2026-06-01 03:59:59", "2026-06-01 04:00:50", "due nightly 2026-06-01 04:00 CST; due quarter 2026-06-01 04:00 CST; "},
      // Later than the lateness allows: missed, not run.
      {"2026-06-01 03:59:59", "2026-06-01 04:02:00", "missed nightly 1 last 2026-06-01 04:00 CST; missed quarter 1 last 2026-06-01 04:00 CST; "},
      // Nothing looked for a night: the latest quarter is due, the rest missed.
      {"2026-05-31 23:00:00", "2026-06-01 04:15:10",
       "due quarter 2026-06-01 04:15 CST; missed nightly 1 last 2026-06-01 04:00 CST; "
       "missed quarter 20 last 2026-06-01 04:00 CST; missed monday 1 last 2026-06-01 03:30 CST; "},
      // A week away.
      {"2026-05-25 05:00:00", "2026-06-01 05:00:00",
       "due quarter 2026-06-01 05:00 CST; missed nightly 7 last 2026-06-01 04:00 CST; "
       "missed quarter 671 last 2026-06-01 04:45 CST; "
       "missed monday 1 last 2026-06-01 03:30 CST; "},
      // Years away: the count stops at its cap, the latest is still found.
      {"2020-01-01 00:00:00", "2026-06-01 05:00:00",
       "due quarter 2026-06-01 05:00 CST; missed nightly 1000 last 2026-06-01 04:00 CST; "
       "missed quarter 999 last 2026-06-01 04:45 CST; "
       "missed monday 335 last 2026-06-01 03:30 CST; "},
      // A clock set back: nothing runs again.
      {"2026-06-01 04:00:30", "2026-06-01 03:59:00", ""},
      {"2026-06-01 04:00:30", "2026-06-01 04:00:30", ""},
  };
  for (const Case& c : cases) {
    DueCheck check = DueRuns(schedules, LocalTime(c.lastChecked), LocalTime(c.now));
    // Due first, then missed, each in the schedules' order.
    EXPECT_EQ(Text(check), c.want) << c.lastChecked << " .. " << c.now;
  }
}

TEST(DueRuns, ARunSkippedByTheClockChangeIsDueOnceAtTheJump) {
  ScopedTimeZone zone("Europe/Berlin");
  std::vector<Schedule> schedules = {Make("night", "30 2 * * *")};
  std::time_t jump = LocalTime("2026-03-29 03:00:00");
  EXPECT_EQ(Text(DueRuns(schedules, jump - 1, jump)), "due night 2026-03-29 03:00 CEST; ");
  EXPECT_EQ(Text(DueRuns(schedules, jump, jump + 1)), "");
  // The repeated hour in autumn: once, at the first 02:30.
  std::time_t first = LocalTime("2026-10-25 02:30:00", 1), second = LocalTime("2026-10-25 02:30:00", 0);
  EXPECT_EQ(Text(DueRuns(schedules, first - 1, first)), "due night 2026-10-25 02:30 CEST; ");
  EXPECT_EQ(Text(DueRuns(schedules, second - 1, second)), "");
}

}  // namespace
