// Cron expressions: the standard five fields (minute hour day-of-month month
// day-of-week), when they next match in the machine's local time zone, and
// how they read in Chinese words.
#pragma once

#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>

#include "base/status.h"

/// A parsed expression: one bit per allowed value of each field.
struct CronExpr {
  uint64_t minutes = 0;   // bits 0-59
  uint64_t hours = 0;     // bits 0-23
  uint64_t days = 0;      // bits 1-31
  uint64_t months = 0;    // bits 1-12
  uint64_t weekdays = 0;  // bits 0-6, 0 = Sunday (7 in the text is Sunday too)
  // Whether the day-of-month and day-of-week fields began with '*'. As in
  // standard cron, a day matches both fields when either began with '*', and
  // either field when neither did ("0 0 1 * mon": the 1st and every Monday).
  bool daysStar = true;
  bool weekdaysStar = true;

  bool operator==(const CronExpr&) const = default;
};

/// Parses the five fields, separated by blanks. Each field is a list
/// (a,b,...) of `*`, a value, or a range a-b, each optionally with a step /n;
/// a value with a step (5/15) runs from the value to the field's end. Months
/// may be named jan..dec and weekdays sun..sat, in any case. The error says in
/// Chinese what is wrong. An expression that can never match (`0 0 31 2 *`)
/// is an error too.
Result<CronExpr> ParseCron(std::string_view text);

/// True when the expression matches the minute of the broken-down local time.
bool CronMatches(const CronExpr& expr, const std::tm& local);

/// The first moment strictly after `after` at which the expression matches,
/// in the local time zone (as set by TZ), whole minutes only. Clock changes:
/// a local time that is skipped (the hour lost when summer time begins) runs
/// at the moment the clocks jump, once, however many of its minutes matched;
/// a local time that occurs twice (the hour repeated when summer time ends)
/// runs only at its first occurrence. So a daily job never runs twice or not
/// at all on the day the clocks change. nullopt only when no moment fits in
/// the range of time_t.
std::optional<std::time_t> NextRun(const CronExpr& expr, std::time_t after);

/// The expression in Chinese words: "每天 04:00", "每周一 03:30", "每 2 小时",
/// "每 15 分钟", "每月 1 日 00:00"; other expressions in a general form such as
/// "每周一至周五 9-17 点，每 15 分钟".
std::string DescribeCron(const CronExpr& expr);
