// Operator output: everything reaches the terminal at once, unbuffered.
#pragma once

#include <string>
#include <string_view>

/// Writes the text to standard output in full, retrying short writes; no buffering.
void Print(std::string_view text);
/// Writes the text to standard error in full.
void PrintErr(std::string_view text);
/// printf-style formatting into a string.
std::string Sprintf(const char* format, ...) __attribute__((format(printf, 1, 2)));
#include <cstdarg>
/// vprintf-style formatting into a string.
std::string VSprintf(const char* format, va_list args);
/// Formats and prints to standard output with one write.
void Printf(const char* format, ...) __attribute__((format(printf, 1, 2)));
