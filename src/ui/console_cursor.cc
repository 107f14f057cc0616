#include "ui/console_cursor.h"

#include <utility>

namespace {

// Stands where lines went by too fast to be kept, with their count.
std::string skippedMark(uint64_t count) { return "……（输出过快，" + std::to_string(count) + " 行未显示）"; }

}  // namespace

std::vector<std::string> ConsoleCursor::Poll() {
  ConsoleLines fresh = manager_.linesAfter(last_);
  std::vector<std::string> out;
  out.reserve(fresh.lines.size() + 1);
  uint64_t next = last_ + 1;  // the number the next line shown should have
  for (size_t i = 0; i < fresh.lines.size(); ++i) {
    uint64_t number = i < fresh.numbers.size() ? fresh.numbers[i] : next;
    if (number > next) out.push_back(skippedMark(number - next));
    out.push_back(std::move(fresh.lines[i]));
    next = number + 1;
  }
  if (fresh.last >= next) out.push_back(skippedMark(fresh.last - next + 1));
  last_ = fresh.last;
  return out;
}
