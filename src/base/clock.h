// Local-time stamps in the formats the workspace files use.
#pragma once

#include <ctime>
#include <string>

/// strftime of the given moment in the local time zone.
std::string FormatLocalTime(std::time_t t, const char* format);
/// "YYYY-MM-DD HH:MM:SS" now, local time (panel log).
std::string LocalDateTime();
/// "HH:MM:SS" now, local time (console log).
std::string LocalTimeOfDay();
/// RFC 3339 to the second with the local offset, or Z when the offset is zero.
std::string Rfc3339(std::time_t t);
