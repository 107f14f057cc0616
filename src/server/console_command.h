// Console commands: what may be sent to the server as one line of its console.
#pragma once

#include <cstddef>
#include <string_view>

#include "base/status.h"

/// The longest command the server takes in one line, in the server's own
/// characters (UTF-16 code units, as Java counts a string).
inline constexpr size_t kMaxCommandLength = 32767;

/// The length of a command as the server counts it: UTF-16 code units, so a
/// character outside the Basic Multilingual Plane counts twice; a byte that is
/// not valid UTF-8 counts once.
size_t CommandLength(std::string_view line);

/// Success when the text may go to the server as one command line: no carriage
/// return, line feed or NUL anywhere (each would end the line early, and what
/// follows would reach the server as a command of its own), and at most
/// kMaxCommandLength characters (a longer one is refused, never cut).
Status CheckCommand(std::string_view line);
