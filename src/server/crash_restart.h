// Crash restart: what the supervisor does when its server ends. It watches
// what tells a wanted stop from a crash (a stop asked of it, the server's own
// stopping line, the hang watch) and decides whether to start the server
// again, writing the panel log events and the crash record as it goes.
#pragma once

#include <chrono>
#include <cstdint>
#include <ctime>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

#include "server/crash_record.h"
#include "server/exit_cause.h"
#include "server/restart_guard.h"
#include "workspace/config.h"
#include "workspace/run_files.h"

class CrashRestart {
 public:
  using Clock = std::chrono::steady_clock;

  /// The settings come from config (CrashRestart, RestartLimit,
  /// RestartWindowMinutes); events go to its panel log, the record to files.
  CrashRestart(const Config& config, RunFiles files);

  /// Replaces the clocks (tests).
  void SetClocks(std::function<Clock::time_point()> now, std::function<std::time_t()> wallNow);

  /// A new run of the server has started: what was seen of the last one is
  /// forgotten. The first (the operator's start) notes in a crash record
  /// left from before that the server was started again since.
  void Started();
  /// A line of the server's output.
  void SawLine(std::string_view line);
  /// A stop was asked of the server (stop typed or sent, a kill by us).
  void StopAsked();
  /// The hang watch is stopping the server: its end is a crash.
  void Hung();

  /// The server has ended. nullopt: it stays down (a wanted stop, restarts
  /// off, the limit reached, or a crash of a run that never came up: a start
  /// that failed is not tried again); otherwise the pause before starting it again.
  std::optional<std::chrono::seconds> Ended(const ProcessEnd& end, bool cameUp = true);

  /// The restart that Ended allowed could not launch the server: it stays
  /// down, and the panel log and the crash record say why.
  void RestartFailed(const std::string& why);

  /// True when the last end that Ended saw was a crash.
  bool LastWasCrash() const { return lastWasCrash_; }
  /// The record of the last crash Ended saw: its cause in words, the
  /// restarts so far, whether it gave up (Ended's thread only).
  const CrashRecord& LastCrash() const { return record_; }

  /// True once a stop was asked of this run or the one being waited for; it
  /// wins over a hang.
  bool stopAsked();

 private:
  Config config_;
  RunFiles files_;
  bool enabled_;
  RestartGuard guard_;
  std::function<Clock::time_point()> now_ = [] { return Clock::now(); };
  std::function<std::time_t()> wallNow_ = [] { return std::time(nullptr); };
  std::mutex mu_;
  EndContext context_;
  CrashRecord record_;         // Ended's thread only
  bool lastWasCrash_ = false;  // Ended's thread only
  bool firstStart_ = true;     // Started's thread only
};
