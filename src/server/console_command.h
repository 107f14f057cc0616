// Console commands: what may be sent to the server as one line of its console.
#pragma once

#include <cstddef>
#include <string_view>

#include "base/status.h"

/// The longest command the server takes in one line, in the server's own
/// characters (UTF-16 code units, as Java counts a string).
inline constexpr size_t kMaxCommandLength = 32767;

/// The length of a command as the server counts it (Java's String length):
/// UTF-16 code units, so a character outside the Basic Multilingual Plane
/// counts twice; a byte that is not valid UTF-8 counts once. The one count
/// for every front end.
size_t CommandLength(std::string_view line);

/// Why a text may not go to the server as one command line.
enum class CommandFault {
  kNone,
  kEmpty,      // nothing to send
  kLineBreak,  // a carriage return, line feed or NUL: it would end the line
               // early, and what follows would reach the server as a command
               // of its own
  kNotUtf8,    // the server would read mangled characters
  kTooLong,    // over kMaxCommandLength (CommandLength); refused, never cut
};

/// The one rule for every command line, whoever sends it.
CommandFault FindCommandFault(std::string_view line);

/// Success when the text may go to the server as one command line
/// (FindCommandFault; an empty line, which the server passes over, may);
/// else the reason in the console's words ("命令只能是一行，不能含回车、换行或空字符；未发送").
Status CheckCommand(std::string_view line);
