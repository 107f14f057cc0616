/*
 * Formats printf-style text into std::string and writes text to standard output or error; Sprintf
 * and Printf both go through VSprintf, and Printf prints with one Print call.
 */
#include "base/output.h"

#include <unistd.h>

#include <cstdarg>
#include <cstdio>

#include "base/fs.h"

std::string VSprintf(const char* format, va_list args) {
  char small[512];
  va_list copy;
  // vsnprintf uses up a va_list, so the sizing pass reads a copy and args stays fresh for the
  // second pass.
  va_copy(copy, args);
  int n = std::vsnprintf(small, sizeof small, format, copy);
  va_end(copy);
  if (n < 0) return {};
  if (static_cast<size_t>(n) < sizeof small) return std::string(small, static_cast<size_t>(n));
  // If the output is 600 characters, it misses the 512-byte buffer; the string gets 601 bytes for
  // vsnprintf's terminating NUL, which resize then drops.
  std::string out(static_cast<size_t>(n) + 1, '\0');
  std::vsnprintf(out.data(), out.size(), format, args);
  out.resize(static_cast<size_t>(n));
  return out;
}

// On a closed terminal or pipe the text is lost and the program goes on.
void Print(std::string_view text) { WriteAll(STDOUT_FILENO, text, "standard output"); }
void PrintErr(std::string_view text) { WriteAll(STDERR_FILENO, text, "standard error"); }

std::string Sprintf(const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::string s = VSprintf(format, args);
  va_end(args);
  return s;
}

void Printf(const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::string s = VSprintf(format, args);
  va_end(args);
  Print(s);
}
