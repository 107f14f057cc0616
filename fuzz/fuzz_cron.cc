// Cron expressions as an operator types them into `hestrel schedule add`.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <string_view>

#include "schedule/cron.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool zoned = [] {
    // A zone with summer time, so that the skipped and repeated hours are met.
    setenv("TZ", "Europe/Berlin", 1);
    tzset();
    return true;
  }();
  (void)zoned;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  Result<CronExpr> e = ParseCron(text);
  if (!e.ok()) {
    if (e.message().empty()) __builtin_trap();
    return 0;
  }
  if (DescribeCron(*e).empty()) __builtin_trap();
  // From a few moments around the clock changes of 2026.
  for (std::time_t now : {std::time_t{1774740600}, std::time_t{1792800000}, std::time_t{1767225600}}) {
    std::optional<std::time_t> next = NextRun(*e, now);
    if (!next || *next <= now) __builtin_trap();
    std::tm tm;
    localtime_r(&*next, &tm);
    std::time_t before = *next - 1;
    std::tm tmBefore;
    localtime_r(&before, &tmBefore);
    if (!CronMatches(*e, tm) && tmBefore.tm_gmtoff == tm.tm_gmtoff) __builtin_trap();
  }
  return 0;
}
