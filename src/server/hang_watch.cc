#include "server/hang_watch.h"

bool IsDoneLine(std::string_view line) {
  size_t done = line.find("Done (");
  if (done == std::string_view::npos) return false;
  // Only the log prefix may come before it, not a player's chat.
  std::string_view before = line.substr(0, done);
  if (!before.empty() && !before.ends_with("]: ")) return false;
  return line.find(")! For help", done) != std::string_view::npos;
}

void HangWatch::SawLine(std::string_view line, Clock::time_point now) {
  if (armed_ || !IsDoneLine(line)) return;
  armed_ = true;
  lastAnswer_ = now;
  next_ = now + timing_.interval;
}

void HangWatch::Reset() { armed_ = false; }

bool HangWatch::PingDone(bool answered, Clock::time_point now) {
  if (!armed_) return false;
  next_ = now + timing_.interval;
  if (answered) {
    lastAnswer_ = now;
    return false;
  }
  return now - lastAnswer_ >= timing_.limit;
}
