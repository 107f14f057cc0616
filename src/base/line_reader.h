// LineReader: splits a byte stream from a file descriptor into lines.
#pragma once

#include <string>
#include <vector>

/// Reads lines from a descriptor through one buffer that starts at initial
/// bytes and may grow to max bytes. A line must fit in the buffer together
/// with its line feed. A carriage return before the line feed is dropped; a
/// last line without a line feed is delivered at the end of input. Bytes read
/// beyond the current line stay in the buffer for the next call.
class LineReader {
 public:
  enum class Outcome { Line, End, Error, TooLong };

  LineReader(int fd, size_t initial, size_t max);

  /// Reads the next line into *line (without its line end).
  Outcome Next(std::string* line);

  /// After TooLong: discards input up to and including the next line feed, so
  /// that reading can go on with the line after it. False at the end of input
  /// or on a read error.
  bool SkipRestOfLine();

  /// errno of the last read error.
  int error() const { return errno_; }

 private:
  bool fill();  // reads more; false at end of input or error

  int fd_;
  size_t max_;
  std::vector<char> buf_;
  size_t start_ = 0;
  size_t end_ = 0;
  size_t scanned_ = 0;  // bytes from start_ already known to hold no line feed
  bool eof_ = false;
  int errno_ = 0;
};
