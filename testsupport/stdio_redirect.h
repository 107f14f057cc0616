// Redirects this process's standard input and output for in-process tests of console views.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

namespace testing_support {

/// Sends standard output (descriptor 1) into a temporary file until Stop() or
/// the end of the scope; what was written can be read meanwhile.
class CapturedStdout {
 public:
  CapturedStdout();
  ~CapturedStdout();
  CapturedStdout(const CapturedStdout&) = delete;
  CapturedStdout& operator=(const CapturedStdout&) = delete;

  /// Everything written so far.
  std::string Text() const;
  /// Waits until the output holds the text; false on timeout.
  bool WaitFor(std::string_view text, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
  /// Puts the old standard output back and returns everything written.
  std::string Stop();

 private:
  std::string path_;
  int saved_ = -1;
};

/// Puts the reading end of a pipe on standard input (descriptor 0) for the
/// scope; the test writes the operator's input into it.
class PipedStdin {
 public:
  PipedStdin();
  ~PipedStdin();
  PipedStdin(const PipedStdin&) = delete;
  PipedStdin& operator=(const PipedStdin&) = delete;

  /// Writes the text to the pipe.
  void Write(std::string_view text);
  /// Closes the writing end: standard input reaches its end.
  void Close();

 private:
  int saved_ = -1;
  int writer_ = -1;
};

}  // namespace testing_support
