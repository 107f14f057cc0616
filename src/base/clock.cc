/*
 * Formats time_t values in the local zone through localtime_r and strftime; Rfc3339 appends the
 * zone offset taken from tm_gmtoff.
 */
#include "base/clock.h"

#include <cstdio>

std::string FormatLocalTime(std::time_t t, const char* format) {
  struct tm tm;
  localtime_r(&t, &tm);
  char buf[64];
  // strftime returns 0 when the text does not fit in 64 bytes, which gives an empty string.
  size_t n = std::strftime(buf, sizeof buf, format, &tm);
  return std::string(buf, n);
}

std::string LocalDateTime() { return FormatLocalTime(std::time(nullptr), "%Y-%m-%d %H:%M:%S"); }

std::string LocalTimeOfDay() { return FormatLocalTime(std::time(nullptr), "%H:%M:%S"); }

std::string Rfc3339(std::time_t t) {
  struct tm tm;
  localtime_r(&t, &tm);
  char buf[64];
  size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  std::string out(buf, n);
  long off = tm.tm_gmtoff;
  if (off == 0) return out + "Z";
  char sign = off < 0 ? '-' : '+';
  if (off < 0) off = -off;
  // An offset of -12600 seconds prints as -03:30.
  std::snprintf(buf, sizeof buf, "%c%02ld:%02ld", sign, off / 3600, (off / 60) % 60);
  return out + buf;
}
