/*
 * Checks panel and RFC 3339 output of one instant under three POSIX TZ strings, covering a zero, a
 * whole-hour and a negative half-hour offset.
 */
#include "base/clock.h"

#include <gtest/gtest.h>

#include <ctime>

#include "workspace.h"

namespace {

using testing_support::ScopedEnv;

TEST(ClockTest, LocalFormatsUseTheZoneAndTwoDigits) {
  // 2025-01-03 08:09:05 UTC
  const std::time_t t = 1735891745;
  struct Case {
    const char* tz;
    std::string panel, rfc3339;
  } cases[] = {
      {"UTC0", "2025-01-03 08:09:05", "2025-01-03T08:09:05Z"},
      {"CST-8", "2025-01-03 16:09:05", "2025-01-03T16:09:05+08:00"},
      {"NST3:30", "2025-01-03 04:39:05", "2025-01-03T04:39:05-03:30"},
  };
  for (const auto& c : cases) {
    ScopedEnv tz("TZ", std::string(c.tz));
    // tzset makes localtime_r read the changed TZ; the call after the loop rereads it once the
    // scoped settings are gone.
    tzset();
    EXPECT_EQ(FormatLocalTime(t, "%Y-%m-%d %H:%M:%S"), c.panel) << c.tz;
    EXPECT_EQ(Rfc3339(t), c.rfc3339) << c.tz;
  }
  tzset();
}

}  // namespace
