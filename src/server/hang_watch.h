// Hang watch: when a server whose process lives has stopped answering the
// status ping for long enough to count as hung. It starts watching only once
// the server has said it is ready, so a long first start is never a hang.
#pragma once

#include <chrono>
#include <string_view>

/// True for the line a server prints when it is ready: "Done (3.2s)! For help, ...".
bool IsDoneLine(std::string_view line);

class HangWatch {
 public:
  using Clock = std::chrono::steady_clock;

  struct Timing {
    std::chrono::milliseconds interval{30000};  // between pings
    std::chrono::milliseconds limit{120000};    // without an answer = hung
  };

  HangWatch() = default;
  explicit HangWatch(Timing timing) : timing_(timing) {}

  /// A line of the server's output; the Done line starts the watch.
  void SawLine(std::string_view line, Clock::time_point now);
  /// Forgets everything, for the next run of the server.
  void Reset();

  /// True once the server is ready: from then on it is pinged.
  bool armed() const { return armed_; }
  /// When the next ping is due (meaningful while armed).
  Clock::time_point nextPing() const { return next_; }

  /// Records a ping made at `now`; true when the server now counts as hung:
  /// no answer for the limit since its last answer (or since it became ready).
  bool PingDone(bool answered, Clock::time_point now);

 private:
  Timing timing_;
  bool armed_ = false;
  Clock::time_point lastAnswer_;
  Clock::time_point next_;
};
