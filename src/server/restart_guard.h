// Restart guard: after a crash, whether to start the server again and after
// how long a pause, so that a server which crashes at every start is not
// restarted for ever.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>

class RestartGuard {
 public:
  using Clock = std::chrono::steady_clock;

  /// At most `limit` restarts within `window`; limit 0 never restarts.
  RestartGuard(int64_t limit, std::chrono::minutes window);

  /// Called at a crash: the pause before the next start, or nullopt when the
  /// limit has been reached (then the guard gives up for good). The pause
  /// grows with every restart still inside the window: 3 s, 10 s, 30 s, then 60 s.
  std::optional<std::chrono::seconds> OnCrash(Clock::time_point now);

  /// Restarts made so far, and whether the guard has given up.
  int64_t restarts() const { return restarts_; }
  bool gaveUp() const { return gaveUp_; }

 private:
  int64_t limit_;
  std::chrono::minutes window_;
  std::deque<Clock::time_point> recent_;  // restarts inside the window
  int64_t restarts_ = 0;
  bool gaveUp_ = false;
};
