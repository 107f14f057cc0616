// ScopedTimeZone: runs a test in a chosen local time zone (TZ), and local
// times written as text for the tables of tests that work in local time.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>

/// Sets TZ (and tzset) for its lifetime, then puts the previous zone back.
class ScopedTimeZone {
 public:
  explicit ScopedTimeZone(const char* zone) {
    if (const char* old = std::getenv("TZ")) previous_ = old;
    setenv("TZ", zone, 1);
    tzset();
  }
  ~ScopedTimeZone() {
    if (previous_)
      setenv("TZ", previous_->c_str(), 1);
    else
      unsetenv("TZ");
    tzset();
  }
  ScopedTimeZone(const ScopedTimeZone&) = delete;
  ScopedTimeZone& operator=(const ScopedTimeZone&) = delete;

 private:
  std::optional<std::string> previous_;
};

/// "YYYY-MM-DD HH:MM" (optionally ":SS") in the local zone; with isdst 0 or 1
/// the reading of a local time that occurs twice is chosen.
inline std::time_t LocalTime(const char* text, int isdst = -1) {
  std::tm tm{};
  int sec = 0;
  std::sscanf(text, "%d-%d-%d %d:%d:%d", &tm.tm_year, &tm.tm_mon, &tm.tm_mday, &tm.tm_hour, &tm.tm_min, &sec);
  tm.tm_year -= 1900;
  tm.tm_mon -= 1;
  tm.tm_sec = sec;
  tm.tm_isdst = isdst;
  return std::mktime(&tm);
}

/// "YYYY-MM-DD HH:MM ZONE" of a moment in the local zone, e.g. "2026-03-29 03:00 CEST".
inline std::string LocalText(std::time_t t) {
  std::tm tm;
  localtime_r(&t, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M %Z", &tm);
  return buf;
}
