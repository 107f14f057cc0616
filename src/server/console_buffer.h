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
/// many old ones were dropped meanwhile. Numbers can also be skipped for
/// lines this buffer never got (Skip), so that readers learn of them too.
/// Not synchronised: its owner guards it.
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
  /// Counts `count` lines that never reached the buffer: the next line
  /// appended is numbered that much higher.
  void Skip(uint64_t count) { last_ += count; }
  /// Copies of the held lines numbered above n, oldest first. *skipped is
  /// how many lines numbered above n are not among them (they left the
  /// window or were skipped); numbers, when given, gets each line's number.
  std::vector<std::string> After(uint64_t n, uint64_t* skipped,
                                 std::vector<uint64_t>* numbers = nullptr) const;

 private:
  size_t slot(size_t position) const { return (head_ + position) % capacity_; }
  const std::string& at(size_t position) const { return lines_[slot(position)]; }

  size_t capacity_;
  std::vector<std::string> lines_;  // grows to capacity_, then reused as a ring
  std::vector<uint64_t> numbers_;   // each held line's number, in the same slots
  size_t head_ = 0;                 // slot of the oldest line
  size_t count_ = 0;
  uint64_t last_ = 0;
};

/// The line without every carriage return and line feed at its end.
std::string TrimLineEnd(std::string line);

/// The console log form of a line: "[HH:MM:SS] line\n" in local time.
std::string ConsoleLogLine(const std::string& line);
