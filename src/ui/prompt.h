// Console prompts: the one process-wide prompt reader over standard input,
// the default-value prompts and the fatal exit.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

/// The next input line, trimmed of Unicode white space. At the end of input,
/// on a read error or on a line over 65535 bytes it prints
/// "\n输入已结束，退出。\n" and ends the program with status 0.
std::string Ask();

/// Prints "label [default]: " and returns the answer, or the default when empty.
std::string askWithDefault(std::string_view label, std::string_view def);

/// Prints "label [default]: " and returns a positive integer answer, or the
/// default (with a notice when the answer was not empty and not usable).
int64_t askInt(std::string_view label, int64_t def);

/// Prints "错误: message" on standard error and ends the program with status 1.
[[noreturn]] void fatal(std::string_view message);

/// Ends the program at once with the given status; nothing is cleaned up and
/// a running server is left running.
[[noreturn]] void ExitProgram(int status);
