/*
 * Parses five-field cron expressions into bitmasks, finds their next run in local time and
 * describes them in Chinese. ParseCron splits on blanks and runs ParseField on each field, which
 * calls ParseValue for numbers and names. CronMatches and NextRun test days through DayMatches.
 * NextRun walks local wall-clock minutes a month, day, hour or minute at a time, and Resolve turns
 * the minute it finds into a moment, handling repeated and skipped clock times. DescribeCron
 * builds its text from Values, StepOf, ListText and DateText.
 */
#include "schedule/cron.h"

#include <algorithm>
#include <bit>
#include <vector>

#include "base/text.h"

namespace {

// Describes one field: its inclusive range and, for months and weekdays, a null-terminated name
// list in which names[k] stands for firstNamed + k.
struct Field {
  const char* name;  // in the error messages
  int lo, hi;
  const char* const* names;  // three-letter names, or null
  int firstNamed;            // the value of names[0]
};

constexpr const char* kMonthNames[] = {"jan", "feb", "mar", "apr", "may", "jun",
                                       "jul", "aug", "sep", "oct", "nov", "dec", nullptr};
constexpr const char* kWeekdayNames[] = {"sun", "mon", "tue", "wed", "thu", "fri", "sat", nullptr};

// The weekday field takes 0-7; 7 is folded onto 0 (Sunday) after parsing.
constexpr Field kFields[] = {
    {"分钟", 0, 59, nullptr, 0}, {"小时", 0, 23, nullptr, 0},       {"日期", 1, 31, nullptr, 0},
    {"月份", 1, 12, kMonthNames, 1}, {"星期", 0, 7, kWeekdayNames, 0},
};

uint64_t Bit(int v) { return uint64_t{1} << v; }

uint64_t FullMask(int lo, int hi) {
  uint64_t m = 0;
  for (int v = lo; v <= hi; ++v) m |= Bit(v);
  return m;
}

std::string Quoted(std::string_view s) { return "\"" + std::string(s) + "\""; }

// A number or a name of the field; an error names what is wrong.
Result<int> ParseValue(const Field& f, std::string_view s) {
  if (s.empty()) return Status::Error(std::string(f.name) + "字段缺少数值");
  if (std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    // More than four digits is rejected before conversion, so a long number cannot overflow the
    // int: minutes "99999" fails here, while "75" fails the range check below.
    if (s.size() > 4) return Status::Error(std::string(f.name) + " " + std::string(s) + " 超出范围");
    int v = static_cast<int>(*ParseInt64(s));
    if (v < f.lo || v > f.hi)
      return Status::Error(std::string(f.name) + " " + std::to_string(v) + " 超出范围 " + std::to_string(f.lo) +
                           "-" + std::to_string(f.hi));
    return v;
  }
  // Names match case-insensitively: "Mon" gives 0 + 1 = 1 and "jan" gives 1 + 0 = 1.
  if (f.names)
    for (int k = 0; f.names[k]; ++k)
      if (EqualFoldAscii(s, f.names[k])) return f.firstNamed + k;
  return Status::Error(std::string(f.name) + "字段中无法识别 " + Quoted(s));
}

// One field: a comma-separated list of items; sets *star when it begins with '*'.
Result<uint64_t> ParseField(const Field& f, std::string_view text, bool* star) {
  *star = !text.empty() && text[0] == '*';
  uint64_t mask = 0;
  size_t pos = 0;
  for (;;) {
    size_t comma = text.find(',', pos);
    std::string_view item = text.substr(pos, comma == std::string_view::npos ? std::string_view::npos : comma - pos);
    // An empty item comes from a leading, doubled or trailing comma, as in "1,,2".
    if (item.empty()) return Status::Error(std::string(f.name) + "字段的列表中有空项: " + Quoted(text));
    std::string_view base = item;
    int step = 1;
    bool stepped = false;
    if (size_t slash = item.find('/'); slash != std::string_view::npos) {
      base = item.substr(0, slash);
      std::string_view stepText = item.substr(slash + 1);
      std::optional<int64_t> n = ParseInt64(stepText);
      if (stepText.empty() || !std::all_of(stepText.begin(), stepText.end(), [](char c) { return c >= '0' && c <= '9'; }) ||
          !n)
        return Status::Error(std::string(f.name) + "字段的步长无效: " + Quoted(item));
      if (*n == 0) return Status::Error(std::string(f.name) + "字段的步长不能为 0: " + Quoted(item));
      // Capping the step at 1000 keeps the value loop from overflowing; any step wider than the
      // field just keeps the first value.
      step = static_cast<int>(std::min<int64_t>(*n, 1000));
      stepped = true;
    }
    int first, last;
    if (base == "*") {
      first = f.lo;
      last = f.hi;
    } else if (size_t dash = base.find('-'); dash != std::string_view::npos) {
      Result<int> a = ParseValue(f, base.substr(0, dash));
      if (!a.ok()) return a.status();
      Result<int> b = ParseValue(f, base.substr(dash + 1));
      if (!b.ok()) return b.status();
      // Worked: "fri-sun" parses to 5 and 0, becomes 5-7 and sets bits 5, 6 and 7; ParseCron later
      // moves bit 7 to bit 0.
      first = *a;
      last = *b;
      // "fri-sun": Sunday as the end of a weekday range is 7.
      if (f.names == kWeekdayNames && last == 0 && first > 0) last = 7;
      if (first > last)
        return Status::Error(std::string(f.name) + "字段的范围起点大于终点: " + Quoted(base));
    } else {
      // With a step, minutes "5/20" sets 5, 25 and 45, while a plain "5" sets only 5.
      Result<int> a = ParseValue(f, base);
      if (!a.ok()) return a.status();
      first = *a;
      // A value with a step runs to the end of the field.
      last = stepped ? f.hi : first;
    }
    // "1-5/2" sets 1, 3 and 5; v stays below hi + 1000, so it cannot overflow.
    for (int v = first; v <= last; v += step) mask |= Bit(v);
    if (comma == std::string_view::npos) break;
    pos = comma + 1;
  }
  return mask;
}

int DaysInMonth(int year, int month) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  return month == 2 && leap ? 29 : kDays[month - 1];
}

// 0 = Sunday (Sakamoto's method).
int Weekday(int y, int m, int d) {
  static constexpr int t[] = {0, 3, 2, 5, 0, 3, 5, 1, 4, 6, 2, 4};
  if (m < 3) y -= 1;
  return (y + y / 4 - y / 100 + y / 400 + t[m - 1] + d) % 7;
}

bool DayMatches(const CronExpr& e, int y, int m, int d) {
  bool dom = e.days & Bit(d);
  bool dow = e.weekdays & Bit(Weekday(y, m, d));
  return e.daysStar || e.weekdaysStar ? dom && dow : dom || dow;
}

// A local wall-clock minute.
struct Wall {
  int64_t y;
  int mo, d, h, mi;
  // The defaulted comparison goes field by field from year to minute, so it orders minutes in
  // time.
  auto operator<=>(const Wall&) const = default;
};

std::optional<Wall> ToWall(std::time_t t) {
  std::tm tm;
  if (!localtime_r(&t, &tm)) return std::nullopt;
  return Wall{int64_t{tm.tm_year} + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min};
}

long OffsetAt(std::time_t t) {
  std::tm tm;
  return localtime_r(&t, &tm) ? tm.tm_gmtoff : 0;
}

// The moment of a wall-clock minute: its first occurrence when it occurs
// twice; when the clocks skip it, the moment they jump (the first moment
// whose wall clock is past it). The zone's offsets around the minute (a day
// either side holds any change of them) give the candidates, so this needs
// no mktime, whose search for a summer-time flag is slow.
std::optional<std::time_t> Resolve(const Wall& w) {
  std::tm tm{};
  tm.tm_year = static_cast<int>(w.y - 1900);
  tm.tm_mon = w.mo - 1;
  tm.tm_mday = w.d;
  tm.tm_hour = w.h;
  tm.tm_min = w.mi;
  // timegm reads the minute as if it were UTC, and subtracting a local offset turns that into a
  // candidate moment: an offset of +3600 gives asUtc - 3600.
  std::time_t asUtc = timegm(&tm);
  std::optional<std::time_t> best, lo, hi;
  for (std::time_t probe : {asUtc - 86400, asUtc, asUtc + 86400}) {
    std::time_t t = asUtc - OffsetAt(probe);
    lo = lo ? std::min(*lo, t) : t;
    hi = hi ? std::max(*hi, t) : t;
    // Keeping the earliest candidate that reads back as w picks the first occurrence of a repeated
    // minute.
    if (ToWall(t) == w && (!best || t < *best)) best = t;
  }
  if (best) return best;
  // Skipped: the jump lies between the readings of the minute under either
  // offset. Widen until the ends straddle it, then bisect.
  for (int k = 0; k < 48 && !(ToWall(*lo) < w); ++k) *lo -= 3600;
  for (int k = 0; k < 48 && !(ToWall(*hi) > w); ++k) *hi += 3600;
  if (!(ToWall(*lo) < w) || !(ToWall(*hi) > w)) return std::nullopt;
  std::time_t a = *lo, b = *hi;  // wall(a) <= w < wall(b)
  while (b - a > 1) {
    std::time_t mid = a + (b - a) / 2;
    if (ToWall(mid) > w)
      b = mid;
    else
      a = mid;
  }
  // The bisection ends with b one second after a, so b is the first second whose wall clock is
  // past w.
  return b;
}

// Leap years and weekdays repeat every 400 years: a year of the same kind
// that fits an int.
int CalendarYear(int64_t y) { return static_cast<int>(((y % 400) + 400) % 400 + 2000); }

// Moving to a new day, month or hour resets the smaller fields, so the search resumes at the first
// minute of that unit.
void NextDay(Wall& w) {
  w.h = w.mi = 0;
  if (++w.d > DaysInMonth(CalendarYear(w.y), w.mo)) {
    w.d = 1;
    if (++w.mo > 12) {
      w.mo = 1;
      ++w.y;
    }
  }
}

void NextMonth(Wall& w) {
  w.d = 1;
  w.h = w.mi = 0;
  if (++w.mo > 12) {
    w.mo = 1;
    ++w.y;
  }
}

void NextHour(Wall& w) {
  w.mi = 0;
  if (++w.h > 23) NextDay(w);
}

// ---- Chinese words ----

std::vector<int> Values(uint64_t mask, int lo, int hi) {
  std::vector<int> v;
  for (int k = lo; k <= hi; ++k)
    if (mask & Bit(k)) v.push_back(k);
  return v;
}

// Values start, start+step, ... up to the field's end (at least three of
// them): the step, else 0.
int StepOf(const std::vector<int>& v, int hi) {
  // Two values count only when the first is 0: {0, 30} counts and {5, 35} does not. Step 1 never
  // counts, so a full range is not called a step.
  if (v.size() < 2 || (v.size() == 2 && v[0] != 0)) return 0;
  int step = v[1] - v[0];
  for (size_t k = 2; k < v.size(); ++k)
    if (v[k] - v[k - 1] != step) return 0;
  // The last value plus the step must pass the field's end. Hours {0, 5, 10} give 15, which is not
  // past 23, so they are listed rather than described as every 5 hours.
  return v.back() + step > hi && step > 1 ? step : 0;
}

// "1-5、10、20"; runs of three or more become ranges, joined by `sep`.
std::string ListText(const std::vector<int>& v, const char* sep = "、", const char* to = "-") {
  std::string out;
  for (size_t k = 0; k < v.size();) {
    size_t e = k;
    while (e + 1 < v.size() && v[e + 1] == v[e] + 1) ++e;
    if (!out.empty()) out += sep;
    // Only runs of three or more collapse: {1, 2, 3, 5, 6} gives "1-3、5、6".
    if (e - k >= 2) {
      out += std::to_string(v[k]) + to + std::to_string(v[e]);
      k = e + 1;
    } else {
      out += std::to_string(v[k]);
      ++k;
    }
  }
  return out;
}

const char* WeekdayWord(int d) {
  static constexpr const char* kWords[] = {"周日", "周一", "周二", "周三", "周四", "周五", "周六"};
  return kWords[d];
}

// "周一至周五", "周一、周三"; Sunday last, as the week is read.
std::string WeekdaysText(uint64_t mask) {
  std::vector<int> v;
  // Sunday (bit 0) is visited as 7, so it sorts last and joins a Saturday run. Friday, Saturday
  // and Sunday give 周五至周日, while Saturday and Sunday alone give 周六、周日.
  for (int d = 1; d <= 7; ++d)
    if (mask & Bit(d % 7)) v.push_back(d);
  std::string out;
  for (size_t k = 0; k < v.size();) {
    size_t e = k;
    while (e + 1 < v.size() && v[e + 1] == v[e] + 1) ++e;
    if (!out.empty()) out += "、";
    out += WeekdayWord(v[k] % 7);
    if (e - k >= 2) {
      out += "至";
      out += WeekdayWord(v[e] % 7);
      k = e + 1;
    } else {
      ++k;
    }
  }
  return out;
}

std::string TwoDigits(int v) { return (v < 10 ? "0" : "") + std::to_string(v); }

std::string DateText(const CronExpr& e) {
  uint64_t allDays = FullMask(1, 31), allWeekdays = FullMask(0, 6), allMonths = FullMask(1, 12);
  bool anyDay = e.days == allDays, anyWeekday = e.weekdays == allWeekdays;
  std::vector<int> days = Values(e.days, 1, 31);
  std::string dayWords = ListText(days) + " 日";
  if (int step = StepOf(days, 31)) dayWords = std::to_string(days[0]) + " 日起每 " + std::to_string(step) + " 天";
  std::string months = e.months == allMonths ? "" : ListText(Values(e.months, 1, 12)) + " 月";
  std::string text;
  // With neither field full, the connective follows DayMatches: no star means day or weekday (或每),
  // and a star means both (且逢).
  if (anyDay && anyWeekday) {
    text = months.empty() ? "每天" : "每年 " + months + "的每天";
  } else if (!anyDay && anyWeekday) {
    text = (months.empty() ? "每月 " : "每年 " + months + " ") + dayWords;
  } else if (anyDay && !anyWeekday) {
    text = (months.empty() ? "" : "每年 " + months + "的") + "每" + WeekdaysText(e.weekdays);
  } else {
    bool either = !e.daysStar && !e.weekdaysStar;
    text = (months.empty() ? "每月 " : "每年 " + months + " ") + dayWords + (either ? "或每" : "且逢") +
           WeekdaysText(e.weekdays);
  }
  return text;
}

}  // namespace

Result<CronExpr> ParseCron(std::string_view text) {
  std::vector<std::string_view> fields;
  size_t pos = 0;
  // Runs of spaces and tabs separate fields, so leading, trailing and repeated blanks are ignored.
  while (pos < text.size()) {
    while (pos < text.size() && (text[pos] == ' ' || text[pos] == '\t')) ++pos;
    if (pos == text.size()) break;
    size_t end = pos;
    while (end < text.size() && text[end] != ' ' && text[end] != '\t') ++end;
    fields.push_back(text.substr(pos, end - pos));
    pos = end;
  }
  std::string prefix = "无效的计划表达式 " + Quoted(text);
  if (fields.empty()) return Status::Error("计划表达式为空，应为 5 个字段: 分 时 日 月 周，例如 \"0 4 * * *\"");
  if (fields.size() != 5)
    return Status::Error(prefix + ": 应为 5 个字段（分 时 日 月 周），实际为 " + std::to_string(fields.size()) + " 个");
  CronExpr e;
  uint64_t* masks[] = {&e.minutes, &e.hours, &e.days, &e.months, &e.weekdays};
  for (size_t k = 0; k < 5; ++k) {
    bool star = false;
    Result<uint64_t> m = ParseField(kFields[k], fields[k], &star);
    if (!m.ok()) return Status::Wrap(prefix, m.status());
    *masks[k] = *m;
    if (k == 2) e.daysStar = star;
    if (k == 4) e.weekdaysStar = star;
  }
  // A weekday 7, from "7" or from a range ending at Sunday, is folded onto 0 so that matching and
  // the text see a single Sunday bit.
  if (e.weekdays & Bit(7)) e.weekdays = (e.weekdays & ~Bit(7)) | Bit(0);
  // Days alone that no chosen month has never come.
  if (!e.daysStar && e.weekdaysStar) {
    // Checked only when weekdays are starred, since otherwise a weekday match alone can still
    // fire. Month lengths come from a non-leap year with February given 29, so "0 0 30 2 *" is
    // rejected but "0 0 29 2 *" is accepted.
    bool possible = false;
    for (int m = 1; m <= 12 && !possible; ++m)
      if (e.months & Bit(m)) possible = (e.days & FullMask(1, m == 2 ? 29 : DaysInMonth(2001, m))) != 0;
    if (!possible) return Status::Error(prefix + ": 所选月份中没有这些日期，永远不会运行");
  }
  return e;
}

// The weekday is computed from the date rather than read from tm_wday; only the minute, hour,
// month, year and day of t are used.
bool CronMatches(const CronExpr& e, const std::tm& t) {
  return (e.minutes & Bit(t.tm_min)) && (e.hours & Bit(t.tm_hour)) && (e.months & Bit(t.tm_mon + 1)) &&
         DayMatches(e, t.tm_year + 1900, t.tm_mon + 1, t.tm_mday);
}

std::optional<std::time_t> NextRun(const CronExpr& e, std::time_t after) {
  std::optional<Wall> start = ToWall(after);
  if (!start || e.minutes == 0 || e.hours == 0 || e.months == 0) return std::nullopt;
  Wall w = *start;
  // Starting at the minute after `after` skips that minute itself, since ToWall has already
  // dropped the seconds.
  if (++w.mi > 59) NextHour(w);
  // Every combination of date and weekday comes round within the 400 years
  // of the calendar's cycle.
  int64_t endYear = start->y + 401;
  // endYear bounds the loop, so an expression whose days never come ends with nullopt instead of
  // looping forever.
  while (w.y <= endYear) {
    // The same-cycle year keeps the weekday and leap-year tests within an int: 2401 maps to 2001
    // and -1 to 2399, with the double modulo keeping negative years in 0..399.
    int y = CalendarYear(w.y);
    if (!(e.months & Bit(w.mo))) {
      NextMonth(w);
      continue;
    }
    if (!DayMatches(e, y, w.mo, w.d)) {
      NextDay(w);
      continue;
    }
    if (!(e.hours & Bit(w.h))) {
      NextHour(w);
      continue;
    }
    // Bits below the current minute are cleared: minutes {0, 30} at minute 10 leave only bit 30,
    // and countr_zero picks 30.
    uint64_t later = e.minutes & ~(Bit(w.mi) - 1);
    if (!later) {
      NextHour(w);
      continue;
    }
    w.mi = std::countr_zero(later);
    std::optional<std::time_t> t = Resolve(w);
    // A repeated hour can resolve to a moment at or before `after`, so such a minute is passed
    // over and the search moves on.
    if (t && *t > after) return t;
    if (++w.mi > 59) NextHour(w);
  }
  return std::nullopt;
}

std::string DescribeCron(const CronExpr& e) {
  std::vector<int> minutes = Values(e.minutes, 0, 59), hours = Values(e.hours, 0, 23);
  bool anyMinute = minutes.size() == 60, anyHour = hours.size() == 24;
  int minuteStep = StepOf(minutes, 59), hourStep = StepOf(hours, 23);
  // "5/15" gives minutes 5, 20, 35 and 50 with step 15 and reads 从第 5 分钟起每 15 分钟; a step that
  // starts at 0 needs no starting point.
  std::string minuteFrom = minuteStep && minutes[0] ? "从第 " + std::to_string(minutes[0]) + " 分钟起" : "";
  std::string hourFrom = hourStep && hours[0] ? "从 " + std::to_string(hours[0]) + " 点起" : "";
  std::string date = DateText(e);
  bool everyDay = date == "每天";

  // A time of day, or a few.
  if (minutes.size() == 1 && hours.size() <= 4 && !hourStep) {
    // A few fixed times are listed as clock times: "0 4 * * *" gives 每天 04:00, and "30 8,20 * *
    // 1-5" gives 每周一至周五 08:30、20:30.
    std::string times;
    for (int h : hours) times += (times.empty() ? "" : "、") + TwoDigits(h) + ":" + TwoDigits(minutes[0]);
    return date + " " + times;
  }
  std::string time;
  std::string minuteWords = anyMinute      ? "每分钟"
                            : minuteStep   ? minuteFrom + "每 " + std::to_string(minuteStep) + " 分钟"
                                           : "第 " + ListText(minutes) + " 分钟";
  if (anyHour) {
    if (anyMinute || minuteStep)
      time = minuteWords;
    else if (minutes.size() == 1 && minutes[0] == 0)
      time = "每小时";
    else
      time = "每小时的" + minuteWords;
  } else {
    std::string hourWords = hourStep ? hourFrom + "每 " + std::to_string(hourStep) + " 小时" : ListText(hours) + " 点";
    if (hourStep && minutes.size() == 1 && minutes[0] == 0)
      time = hourWords;
    else if (hourStep || minutes.size() == 1)
      time = hourWords + "的" + minuteWords;
    else
      time = hourWords + "，" + minuteWords;
  }
  return everyDay ? time : date + "，" + time;
}
