/*
 * For each crash, decides whether to restart and after what pause, using the times of recent
 * restarts kept inside a sliding window. Once the limit is reached, the guard stays given up.
 */
#include "server/restart_guard.h"

#include <algorithm>

RestartGuard::RestartGuard(int64_t limit, std::chrono::minutes window)
    : limit_(std::max<int64_t>(limit, 0)), window_(std::max(window, std::chrono::minutes(1))) {}

std::optional<std::chrono::seconds> RestartGuard::OnCrash(Clock::time_point now) {
  if (gaveUp_) return std::nullopt;
  while (!recent_.empty() && now - recent_.front() >= window_) recent_.pop_front();
  if (static_cast<int64_t>(recent_.size()) >= limit_) {
    gaveUp_ = true;
    return std::nullopt;
  }
  static constexpr std::chrono::seconds kPauses[] = {std::chrono::seconds(3), std::chrono::seconds(10),
                                                     std::chrono::seconds(30), std::chrono::seconds(60)};
  // The pause is picked by the number of restarts still in the window, capped at the last entry: 0
  // gives 3 s, 1 gives 10 s, and 3 or more give 60 s.
  std::chrono::seconds pause = kPauses[std::min<size_t>(recent_.size(), std::size(kPauses) - 1)];
  recent_.push_back(now);
  ++restarts_;
  return pause;
}
