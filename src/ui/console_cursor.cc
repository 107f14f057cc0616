#include "ui/console_cursor.h"

std::vector<std::string> ConsoleCursor::Poll() {
  ConsoleLines fresh = manager_.linesAfter(last_);
  last_ = fresh.last;
  return std::move(fresh.lines);
}
