#include "schedule/schedule_ticker.h"

#include <gtest/gtest.h>

#include "time_zone.h"

namespace {

Schedule Make(const char* name, const char* cron) {
  Result<Schedule> s = ParseSchedule(name, cron, {"backup"});
  EXPECT_TRUE(s.ok()) << s.message();
  return *s;
}

std::string Text(const ScheduleTicker::Tick& t) {
  std::string out;
  for (const DueRun& d : t.start) out += "start " + d.name + " " + LocalText(d.at) + "; ";
  for (const SkippedRun& k : t.skipped) out += "skip " + k.run.name + " " + k.reason + "; ";
  for (const MissedRuns& m : t.missed) out += "missed " + m.name + " " + std::to_string(m.count) + "; ";
  return out;
}

// The supervisor's looks, one after another, with the clock in the test's hand.
TEST(ScheduleTicker, FiresOnceAtEachMinuteAndNeverReplaysWhatPassed) {
  ScopedTimeZone zone("Asia/Shanghai");
  std::vector<Schedule> schedules = {Make("nightly", "0 4 * * *"), Make("minute", "* * * * *")};
  struct Step {
    const char* now;
    std::set<std::string> busy;
    const char* want;
  } steps[] = {
      // The first look of a supervisor with no record: nothing before it counts.
      {"2026-06-01 03:58:30", {}, ""},
      {"2026-06-01 03:59:00", {}, "start minute 2026-06-01 03:59 CST; "},
      // The same minute looked at again (an early wake-up): nothing twice.
      {"2026-06-01 03:59:00", {}, ""},
      {"2026-06-01 03:59:40", {}, ""},
      // Within a second of the minute; the long run of the minute before still goes.
      {"2026-06-01 04:00:01", {"minute"}, "start nightly 2026-06-01 04:00 CST; skip minute 上一次运行尚未结束; "},
      // The clock set back: what passed once is not run again.
      {"2026-06-01 03:30:00", {}, ""},
      {"2026-06-01 04:00:30", {}, ""},
      // A machine asleep for hours: missed, reported, not replayed in a burst.
      {"2026-06-01 09:00:00", {}, "start minute 2026-06-01 09:00 CST; missed minute 299; "},
      {"2026-06-02 04:05:30", {}, "start minute 2026-06-02 04:05 CST; missed nightly 1; missed minute 999; "},
  };
  ScheduleTicker ticker(std::nullopt);
  for (const Step& step : steps) {
    std::time_t now = LocalTime(step.now);
    EXPECT_EQ(Text(ticker.Check(schedules, now, step.busy)), step.want) << step.now;
  }
}

// A supervisor that follows another goes on from the moment the first dealt with.
TEST(ScheduleTicker, GoesOnFromTheRecordOfTheSupervisorBefore) {
  ScopedTimeZone zone("Asia/Shanghai");
  std::vector<Schedule> schedules = {Make("nightly", "0 4 * * *")};
  // The one before ran 04:00 and ended; this one starts in the same minute.
  ScheduleTicker again(LocalTime("2026-06-01 04:00:00"));
  EXPECT_EQ(Text(again.Check(schedules, LocalTime("2026-06-01 04:00:20"), {})), "");
  // Down for a day and a half: one missed run, the latest named.
  ScheduleTicker later(LocalTime("2026-06-01 04:00:00"));
  EXPECT_EQ(Text(later.Check(schedules, LocalTime("2026-06-02 16:00:00"), {})), "missed nightly 1; ");
  EXPECT_EQ(later.checked(), LocalTime("2026-06-02 16:00:00"));
  // Started a few seconds before the minute: it fires.
  ScheduleTicker early(LocalTime("2026-06-02 03:59:50"));
  EXPECT_EQ(Text(early.Check(schedules, LocalTime("2026-06-02 04:00:00"), {})), "start nightly 2026-06-02 04:00 CST; ");
}

TEST(ScheduleTicker, NextLookIsTheNextMinute) {
  EXPECT_EQ(ScheduleTicker::NextLook(120), 180);
  EXPECT_EQ(ScheduleTicker::NextLook(179), 180);
  EXPECT_EQ(ScheduleTicker::NextLook(181), 240);
}

}  // namespace
