// Countdown: a stop or a restart announced to the players at marks before it
// happens (10 min, 5 min, 1 min, 30 s, 10 s, 5...1 s, those that fit), as a
// state machine without input or output of its own: the supervisor hands in
// the time, sends the console lines it returns and stops or restarts the
// server when it says so.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/status.h"
#include "workspace/run_files.h"

enum class CountdownKind { Stop, Restart };

/// The announcement's text with "{time}" in it; the settings' defaults.
struct CountdownTexts {
  std::string stop = "服务器将在 {time} 后关闭";
  std::string restart = "服务器将在 {time} 后重启";
};

/// The longest countdown accepted, in seconds.
inline constexpr int64_t kMaxCountdownSeconds = 3600;

/// A length in the announcements' words: "10 分钟", "1 分 30 秒", "5 秒".
std::string CountdownWords(std::chrono::seconds left);

class Countdown {
 public:
  using Clock = std::chrono::steady_clock;

  /// What the supervisor does after an event, in this order.
  struct Actions {
    std::vector<std::string> say;  // console lines for the server ("say ...")
    std::optional<CountdownKind> act;  // stop or restart the server now
    bool operator==(const Actions&) const = default;
  };

  explicit Countdown(CountdownTexts texts = {});

  /// Begins a countdown of `length` (1 s to an hour); the first
  /// announcement names the whole length. Refused while one is pending,
  /// naming it ("已有一个倒计时：将于 HH:MM:SS 重启"); `wallNow` dates it.
  Result<Actions> Begin(CountdownKind kind, std::chrono::seconds length, Clock::time_point now,
                        std::time_t wallNow);
  /// Cancels the pending countdown and tells the players; an error when
  /// there is none.
  Result<Actions> Cancel();
  /// Forgets the pending countdown without a word (the server stopped
  /// otherwise, an immediate stop).
  void Clear();
  /// The announcements that are due by `now` (only the latest of marks
  /// passed together), and the stop or restart once the time has come.
  Actions Tick(Clock::time_point now);
  /// When Tick has something to do next; nullopt when nothing is pending.
  std::optional<Clock::time_point> NextTick() const;

  bool pending() const { return pending_.has_value(); }
  /// The pending countdown's kind and its end in wall-clock time.
  std::optional<std::pair<CountdownKind, std::time_t>> PendingEnd() const;
  /// The pending countdown in words for the status: "将于 HH:MM:SS 重启"
  /// (local time); "" when none.
  std::string Describe() const;

 private:
  struct Pending {
    CountdownKind kind;
    Clock::time_point at;
    std::time_t wallAt;
    size_t nextMark;  // the first mark of kMarks not yet announced
  };
  std::string say(const Pending& p, std::chrono::seconds left) const;

  CountdownTexts texts_;
  std::optional<Pending> pending_;
};

/// The pending countdown as the supervisor records it in run/countdown, so
/// that every run's status can show it: its kind, its end (wall-clock
/// seconds) and the supervisor (process id and start time) that runs it.
struct CountdownRecord {
  CountdownKind kind = CountdownKind::Stop;
  std::time_t at = 0;
  pid_t supervisor = 0;
  uint64_t supervisorStart = 0;
  bool operator==(const CountdownRecord&) const = default;
};

/// "<stop|restart> <at> <supervisor> <supervisor start>\n".
std::string EncodeCountdownRecord(const CountdownRecord& record);
/// Nullopt when the text is no countdown record.
std::optional<CountdownRecord> DecodeCountdownRecord(std::string_view text);
/// Replaces run/countdown (mode 0600); removes it.
Status WriteCountdownRecord(const RunFiles& files, const CountdownRecord& record);
void RemoveCountdownRecord(const RunFiles& files);
std::optional<CountdownRecord> ReadCountdownRecord(const RunFiles& files);
/// "将于 HH:MM:SS 重启" (local time).
std::string CountdownRecordText(const CountdownRecord& record);
