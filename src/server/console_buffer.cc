#include "server/console_buffer.h"

#include "base/clock.h"

void ConsoleBuffer::Append(std::string line) {
  ++last_;
  if (capacity_ == 0) return;
  if (lines_.size() < capacity_) {
    lines_.push_back(std::move(line));
    numbers_.push_back(last_);
    ++count_;
    return;
  }
  // Full: the new line takes the slot of the oldest one.
  lines_[head_] = std::move(line);
  numbers_[head_] = last_;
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

std::vector<std::string> ConsoleBuffer::After(uint64_t n, uint64_t* skipped,
                                              std::vector<uint64_t>* numbers) const {
  // The held lines' numbers rise from the oldest to the newest, with gaps
  // where lines were skipped: the first one above n is found by halving.
  size_t lo = 0, hi = count_;
  while (lo < hi) {
    size_t mid = lo + (hi - lo) / 2;
    if (numbers_[slot(mid)] <= n)
      lo = mid + 1;
    else
      hi = mid;
  }
  std::vector<std::string> out = Since(lo);
  if (numbers) {
    numbers->clear();
    for (size_t p = lo; p < count_; ++p) numbers->push_back(numbers_[slot(p)]);
  }
  *skipped = n < last_ ? last_ - n - out.size() : 0;
  return out;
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
