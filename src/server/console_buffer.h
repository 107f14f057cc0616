// ConsoleBuffer: the window of the newest lines of server output.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

/// A ring of at most `capacity` lines, oldest first. Appending and dropping
/// the oldest line take constant time; reads copy only what they return.
/// Every appended line gets the next number (the first is 1), so a reader
/// that keeps the number of the last line it saw finds the new ones however
/// many old ones were dropped meanwhile. Not synchronised: its owner guards it.
class ConsoleBuffer {
 public:
  static constexpr size_t kDefaultCapacity = 1000;

  explicit ConsoleBuffer(size_t capacity = kDefaultCapacity) : capacity_(capacity) {}

  /// Appends the line; when full, the oldest line is dropped.
  void Append(std::string line);
  /// The number of lines held (never more than the capacity).
  size_t Count() const { return count_; }
  /// Copies of the last n lines (fewer when fewer are held), oldest first.
  std::vector<std::string> Recent(size_t n) const;
  /// Copies of the lines from position k (clamped to the count) to the end.
  std::vector<std::string> Since(size_t k) const;
  /// The number of the newest line ever appended; 0 before the first.
  uint64_t Last() const { return last_; }
  /// Copies of the held lines numbered above n, oldest first. *dropped tells
  /// whether lines numbered above n have already left the window.
  std::vector<std::string> After(uint64_t n, bool* dropped) const;

 private:
  const std::string& at(size_t position) const { return lines_[(head_ + position) % capacity_]; }

  size_t capacity_;
  std::vector<std::string> lines_;  // grows to capacity_, then reused as a ring
  size_t head_ = 0;                 // slot of the oldest line
  size_t count_ = 0;
  uint64_t last_ = 0;
};

/// The line without every carriage return and line feed at its end.
std::string TrimLineEnd(std::string line);

/// The console log form of a line: "[HH:MM:SS] line\n" in local time.
std::string ConsoleLogLine(const std::string& line);
