#include "server/console_buffer.h"

#include "base/clock.h"

void ConsoleBuffer::Append(std::string line) {
  ++last_;
  if (capacity_ == 0) return;
  if (lines_.size() < capacity_) {
    lines_.push_back(std::move(line));
    ++count_;
    return;
  }
  // Full: the new line takes the slot of the oldest one.
  lines_[head_] = std::move(line);
  head_ = (head_ + 1) % capacity_;
}

std::vector<std::string> ConsoleBuffer::Recent(size_t n) const {
  size_t m = n < count_ ? n : count_;
  return Since(count_ - m);
}

std::vector<std::string> ConsoleBuffer::Since(size_t k) const {
  size_t s = k < count_ ? k : count_;
  std::vector<std::string> out;
  out.reserve(count_ - s);
  for (size_t p = s; p < count_; ++p) out.push_back(at(p));
  return out;
}

std::vector<std::string> ConsoleBuffer::After(uint64_t n, bool* dropped) const {
  // The held lines are numbered last_ - count_ + 1 .. last_.
  uint64_t first = last_ - count_ + 1;
  *dropped = n + 1 < first;
  if (n >= last_) return {};
  uint64_t skip = n < first ? 0 : n - first + 1;
  return Since(static_cast<size_t>(skip));
}

std::string TrimLineEnd(std::string line) {
  while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.pop_back();
  return line;
}

std::string ConsoleLogLine(const std::string& line) {
  std::string out;
  out.reserve(line.size() + 12);
  out += '[';
  out += LocalTimeOfDay();
  out += "] ";
  out += line;
  out += '\n';
  return out;
}
