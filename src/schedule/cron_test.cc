/*
 * Tests the cron parser, its Chinese descriptions and NextRun. Table-driven cases fix exact
 * descriptions, error fragments and next-run times in two zones: one without summer time and one
 * with both clock changes. A seeded random test then feeds field-shaped text and checks properties
 * of each result rather than exact values. Parsed and ExpectNextRuns are shared by the tables, and
 * each table's loop prints the offending expression on failure.
 */
#include "schedule/cron.h"

#include <gtest/gtest.h>

#include <random>

#include "time_zone.h"

namespace {

// On a parse error this records a non-fatal failure naming the text and message. It then returns a
// default CronExpr with every bit zero, so the caller's loop goes on to the next case; that case's
// own comparison fails as well.
CronExpr Parsed(const char* text) {
  Result<CronExpr> e = ParseCron(text);
  EXPECT_TRUE(e.ok()) << text << ": " << e.message();
  return e.ok() ? *e : CronExpr{};
}

TEST(Cron, ReadsTheFieldsAndSaysThemInChineseWords) {
  struct Case {
    const char* expr;
    const char* words;
  } cases[] = {
      {"0 4 * * *", "每天 04:00"},
      {"30 3 * * 1", "每周一 03:30"},
      {"30 3 * * MON", "每周一 03:30"},
      {"0 */2 * * *", "每 2 小时"},
      {"*/15 * * * *", "每 15 分钟"},
      {"0 0 1 * *", "每月 1 日 00:00"},
      {"* * * * *", "每分钟"},
      {"0 * * * *", "每小时"},
      {"30 * * * *", "每小时的第 30 分钟"},
      {"0,30 * * * *", "每 30 分钟"},
      {"0,20 * * * *", "每小时的第 0、20 分钟"},
      {"0 4,16 * * *", "每天 04:00、16:00"},
      {"0 0 * * 0", "每周日 00:00"},
      {"0 0 * * 7", "每周日 00:00"},
      {"0 0 * * sun", "每周日 00:00"},
      {"0 9 * * 1-5", "每周一至周五 09:00"},
      {"0 9 * * mon-fri", "每周一至周五 09:00"},
      {"0 9 * * Fri-Sun", "每周五至周日 09:00"},
      {"0 9 * * 5-7", "每周五至周日 09:00"},
      {"0 9 * * 1,3,5", "每周一、周三、周五 09:00"},
      {"0 0 1,15 * *", "每月 1、15 日 00:00"},
      {"0 0 1 jan *", "每年 1 月 1 日 00:00"},
      {"0 0 1 1,Jul *", "每年 1、7 月 1 日 00:00"},
      {"*/15 9-17 * * 1-5", "每周一至周五，9-17 点，每 15 分钟"},
      {"1-30/5 * * * *", "每小时的第 1、6、11、16、21、26 分钟"},
      {"5/20 * * * *", "从第 5 分钟起每 20 分钟"},
      {"0 0 1 * mon", "每月 1 日或每周一 00:00"},
      {"0 0 */2 * mon", "每月 1 日起每 2 天且逢周一 00:00"},
      {"0 1-23/2 * * *", "从 1 点起每 2 小时"},
      {"10 1-23/2 * * *", "从 1 点起每 2 小时的第 10 分钟"},
      {"5-59/10 * * * *", "从第 5 分钟起每 10 分钟"},
      {"  0   4 * *  *  ", "每天 04:00"},
      {"0\t4\t*\t*\t*", "每天 04:00"},
  };
  // Every case is parsed and then described, so a parse failure shows up as two failures for the
  // same expression.
  for (const Case& c : cases) {
    EXPECT_EQ(DescribeCron(Parsed(c.expr)), c.words) << c.expr;
  }
}

TEST(Cron, SundayIsBothZeroAndSevenAndNamesIgnoreCase) {
  // In the weekday field, 7 is stored as bit 0, so "7" and "0" give equal structs. "0,7" sets bit
  // 0 twice and equals "SUN".
  EXPECT_EQ(Parsed("0 0 * * 0"), Parsed("0 0 * * 7"));
  EXPECT_EQ(Parsed("0 0 * * 0,7"), Parsed("0 0 * * SUN"));
  EXPECT_EQ(Parsed("0 0 * DEC *"), Parsed("0 0 * 12 *"));
  EXPECT_EQ(Parsed("0 0 * * mOn-WeD"), Parsed("0 0 * * 1-3"));
  EXPECT_EQ(Parsed("*/15 * * * *").minutes, (1ull << 0) | (1ull << 15) | (1ull << 30) | (1ull << 45));
}

TEST(Cron, RefusesWhatIsWrongAndSaysWhat) {
  struct Case {
    const char* expr;
    const char* says;
  } cases[] = {
      {"", "计划表达式为空"},
      {"   ", "计划表达式为空"},
      {"61 * * * *", "分钟 61 超出范围 0-59"},
      {"* 24 * * *", "小时 24 超出范围 0-23"},
      {"* * 0 * *", "日期 0 超出范围 1-31"},
      {"* * 32 * *", "日期 32 超出范围 1-31"},
      {"* * * 13 *", "月份 13 超出范围 1-12"},
      {"* * * * 8", "星期 8 超出范围 0-7"},
      {"* * * * * *", "应为 5 个字段（分 时 日 月 周），实际为 6 个"},
      {"* * * *", "实际为 4 个"},
      {"*/0 * * * *", "分钟字段的步长不能为 0: \"*/0\""},
      {"1-30/0 * * * *", "步长不能为 0"},
      {"*/ * * * *", "步长无效"},
      {"*/-1 * * * *", "步长无效"},
      {"*/x * * * *", "步长无效"},
      {"30-10 * * * *", "分钟字段的范围起点大于终点: \"30-10\""},
      {"* * * dec-jan *", "范围起点大于终点"},
      {"* * * * mon-sun-", "星期字段中无法识别"},
      {"1,,2 * * * *", "列表中有空项"},
      {"1, * * * *", "列表中有空项"},
      {"abc * * * *", "分钟字段中无法识别 \"abc\""},
      {"* * * * monday", "星期字段中无法识别 \"monday\""},
      {"* * * jan1 *", "月份字段中无法识别"},
      {"99999999999999999999 * * * *", "超出范围"},
      {"-5 * * * *", "分钟字段缺少数值"},
      {"0 0 30 2 *", "永远不会运行"},
      {"0 0 31 4,6,9,11 *", "永远不会运行"},
  };
  for (const Case& c : cases) {
    Result<CronExpr> e = ParseCron(c.expr);
    // ASSERT_FALSE ends the whole test at the first expression that parses. This matters because
    // the message check that follows would be meaningless for a successful result.
    ASSERT_FALSE(e.ok()) << c.expr;
    // The check is a substring search, so a case need only name the distinctive part, not the
    // quoted-expression prefix shown below.
    EXPECT_NE(e.message().find(c.says), std::string::npos) << c.expr << " -> " << e.message();
  }
  // The message quotes the expression it refuses.
  EXPECT_EQ(ParseCron("61 * * * *").message(), "无效的计划表达式 \"61 * * * *\": 分钟 61 超出范围 0-59");
  // Possible in some month, or through the weekday: fine.
  EXPECT_TRUE(ParseCron("0 0 31 * *").ok());
  // These must pass: 29 February exists in leap years. With "30 2 mon", both day fields are
  // restricted, so any Monday in February matches even though the 30th never does.
  EXPECT_TRUE(ParseCron("0 0 29 2 *").ok());
  EXPECT_TRUE(ParseCron("0 0 30 2 mon").ok());
}

// In the Berlin autumn cases, isdst 1 selects the earlier, summer-time pass of the repeated hour
// and 0 the later pass, mirroring tm_isdst; -1 is used where the local time is unambiguous.
struct NextCase {
  const char* expr;
  const char* after;  // local time
  const char* want;   // local time with the zone's abbreviation
  int isdst = -1;     // reading of `after` when it occurs twice
};

// An ASSERT in this void helper returns from the helper only: a nullopt stops the rest of that
// table, while the calling test goes on.
void ExpectNextRuns(const NextCase* cases, size_t n) {
  for (size_t k = 0; k < n; ++k) {
    const NextCase& c = cases[k];
    std::optional<std::time_t> next = NextRun(Parsed(c.expr), LocalTime(c.after, c.isdst));
    ASSERT_TRUE(next) << c.expr;
    EXPECT_EQ(LocalText(*next), c.want) << c.expr << " after " << c.after;
  }
}

TEST(Cron, NextRunInAZoneWithoutSummerTime) {
  ScopedTimeZone zone("Asia/Shanghai");
  NextCase cases[] = {
      {"0 4 * * *", "2026-06-01 03:59", "2026-06-01 04:00 CST"},
      {"0 4 * * *", "2026-06-01 04:00", "2026-06-02 04:00 CST"},  // strictly after
      {"0 4 * * *", "2026-06-01 04:00:30", "2026-06-02 04:00 CST"},
      {"0 4 * * *", "2026-12-31 05:00", "2027-01-01 04:00 CST"},
      {"*/15 * * * *", "2026-06-01 23:59", "2026-06-02 00:00 CST"},
      {"*/15 * * * *", "2026-06-01 10:15", "2026-06-01 10:30 CST"},
      {"30 3 * * mon", "2026-06-01 03:30", "2026-06-08 03:30 CST"},
      {"0 0 29 2 *", "2026-03-01 00:00", "2028-02-29 00:00 CST"},
      {"0 0 29 2 *", "2096-03-01 00:00", "2104-02-29 00:00 CST"},  // 2100 is no leap year
      {"0 0 31 * *", "2026-04-01 00:00", "2026-05-31 00:00 CST"},
      // Day of month or weekday when both are given; both when one is '*'-led.
      {"0 0 1 * mon", "2026-06-01 00:00", "2026-06-08 00:00 CST"},
      {"0 0 13 * fri", "2026-06-06 00:00", "2026-06-12 00:00 CST"},
      {"0 0 */2 * mon", "2026-06-01 00:00", "2026-06-15 00:00 CST"},
      {"0 12 * jan,jul *", "2026-01-31 12:00", "2026-07-01 12:00 CST"},
      {"59 23 31 12 *", "2026-12-31 23:59", "2027-12-31 23:59 CST"},
  };
  ExpectNextRuns(cases, std::size(cases));
}

TEST(Cron, NextRunAcrossTheClockChangesOfSummerTime) {
  ScopedTimeZone zone("Europe/Berlin");
  NextCase cases[] = {
      // 2026-03-29: 02:00 CET jumps to 03:00 CEST. A skipped time runs at the
      // jump, once.
      {"30 2 * * *", "2026-03-28 12:00", "2026-03-29 03:00 CEST"},
      {"30 2 * * *", "2026-03-29 03:00", "2026-03-30 02:30 CEST"},
      {"*/15 * * * *", "2026-03-29 01:50", "2026-03-29 03:00 CEST"},
      {"*/15 * * * *", "2026-03-29 03:00", "2026-03-29 03:15 CEST"},
      {"0 3 * * *", "2026-03-29 01:50", "2026-03-29 03:00 CEST"},
      {"0 4 * * *", "2026-03-28 04:00", "2026-03-29 04:00 CEST"},
      // 2026-10-25: 03:00 CEST goes back to 02:00 CET. A repeated time runs
      // at its first occurrence only.
      {"30 2 * * *", "2026-10-24 12:00", "2026-10-25 02:30 CEST"},
      {"30 2 * * *", "2026-10-25 02:30", "2026-10-26 02:30 CET", 1},
      {"30 2 * * *", "2026-10-25 02:10", "2026-10-26 02:30 CET", 0},
      {"*/20 * * * *", "2026-10-25 02:50", "2026-10-25 03:00 CET", 1},
      {"*/20 * * * *", "2026-10-25 02:10", "2026-10-25 03:00 CET", 0},
      {"0 3 * * *", "2026-10-25 02:50", "2026-10-25 03:00 CET", 1},
      {"0 4 * * *", "2026-10-24 04:00", "2026-10-25 04:00 CET"},
  };
  ExpectNextRuns(cases, std::size(cases));
}

// Random expressions, some valid and most not: the parser never fails
// badly, and for a valid one the next run comes after `now`, matches the
// expression (or is the moment a skipped hour ends) and no minute between
// them matches.
TEST(Cron, RandomExpressionsParseSafelyAndNextRunsAreRight) {
  // This zone is used so that random start moments fall on both clock changes, and the gap and
  // repeat rules are exercised.
  ScopedTimeZone zone("Europe/Berlin");
  // A fixed seed makes every failing expression reproducible.
  std::mt19937 rng(20260101);
  auto pick = [&](int n) { return static_cast<int>(rng() % n); };
  const char* names[] = {"mon", "SUN", "Fri", "jan", "Dec", "jul", "x", ""};
  const char* separators[] = {" ", " ", " ", "  ", "\t"};
  int valid = 0;
  for (int round = 0; round < 10000; ++round) {
    // Mostly field-shaped text, with values a little beyond each field's
    // range, sometimes the wrong number of fields or a stray character.
    static constexpr int kHi[] = {59, 23, 31, 12, 7};
    std::string text;
    // One round in ten builds 4 or 6 fields (4 + 2 * pick(2)), which must be refused for the field
    // count.
    int fields = pick(10) == 0 ? 4 + 2 * pick(2) : 5;
    for (int f = 0; f < fields; ++f) {
      if (f > 0) text += separators[pick(std::size(separators))];
      // The bound is each field's maximum plus 2, so minutes draw up to 61 and out-of-range values
      // occur. f % 5 lets a sixth field reuse the minute bound.
      int hi = kHi[f % 5] + 2;
      int items = 1 + pick(3);
      for (int i = 0; i < items; ++i) {
        if (i > 0) text += ',';
        int a = pick(hi + 1), b = pick(hi + 1);
        switch (pick(8)) {
          case 0: case 1: text += "*"; break;
          case 2: text += "*/" + std::to_string(pick(hi)); break;
          case 3: text += std::to_string(a); break;
          // This case orders its range. Case 5 may produce a reversed range, and case 7 a step of
          // 0, both of which must be refused.
          case 4: text += std::to_string(std::min(a, b)) + "-" + std::to_string(std::max(a, b)); break;
          case 5: text += std::to_string(a) + "-" + std::to_string(b) + "/" + std::to_string(1 + pick(10)); break;
          case 6: text += names[pick(std::size(names))]; break;
          case 7: text += std::to_string(a) + "/" + std::to_string(pick(20)); break;
        }
      }
    }
    Result<CronExpr> e = ParseCron(text);
    if (!e.ok()) {
      // Even a refused expression must come with an explanation.
      EXPECT_FALSE(e.message().empty());
      continue;
    }
    ++valid;
    EXPECT_FALSE(DescribeCron(*e).empty());
    // From a moment in 2026 spread over the year, clock changes included.
    std::time_t now = LocalTime("2026-01-01 00:00") + static_cast<std::time_t>(rng() % (366 * 86400));
    std::optional<std::time_t> next = NextRun(*e, now);
    ASSERT_TRUE(next) << text;
    ASSERT_GT(*next, now) << text;
    std::tm tm;
    localtime_r(&*next, &tm);
    std::time_t before = *next - 1;
    std::tm tmBefore;
    localtime_r(&before, &tmBefore);
    // If the UTC offset one second earlier differs, *next is the first moment after a clock
    // change. That is the one place a non-matching minute is allowed: where a skipped local time
    // was collapsed.
    bool jump = tmBefore.tm_gmtoff != tm.tm_gmtoff;
    EXPECT_TRUE(CronMatches(*e, tm) || jump) << text << " at " << LocalText(*next);
    EXPECT_EQ(tm.tm_sec, 0) << text;
    // No matching minute in between (checked where that is cheap to scan).
    if (*next - now <= 3 * 86400) {
      // This starts at the first whole minute strictly after now: now 125 gives 180, and now 120
      // gives 180 as well, because 120 itself is excluded.
      for (std::time_t t = now - now % 60 + 60; t < *next; t += 60) {
        std::tm between;
        localtime_r(&t, &between);
        std::time_t back = t - 3600;
        std::tm hourBefore;
        localtime_r(&back, &hourBefore);
        // A repeated hour's second pass is left out on purpose.
        bool repeated = hourBefore.tm_gmtoff > between.tm_gmtoff;
        if (CronMatches(*e, between) && !repeated) ADD_FAILURE() << text << " skips " << LocalText(t);
      }
    }
  }
  // At least 400 valid expressions make sure the checks after parsing actually ran on a meaningful
  // sample.
  EXPECT_GT(valid, 400);
}

}  // namespace
