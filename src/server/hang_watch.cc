/*
 * Decides when a ready server is due a ping and when its silence counts as hung; the first Done
 * line arms it.
 */
#include "server/hang_watch.h"

#include <string>

#include "server/console_line.h"

bool IsDoneLine(std::string_view line) {
  // Only the log prefix may come before it, not a player's chat.
  std::string message = ServerMessage(line);
  return message.starts_with("Done (") && message.find(")! For help") != std::string::npos;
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
  // Silence is measured from the last answer: with the default timing, unanswered pings at 30, 60
  // and 90 s pass, and the one at 120 s reports hung.
  return now - lastAnswer_ >= timing_.limit;
}
