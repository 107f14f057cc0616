/*
 * Decides, when the server ends, whether it crashed and whether to start it again, writing panel
 * log events and the crash record as it goes. Started, SawLine, StopAsked and Hung only set the
 * shared EndContext under mu_. Ended copies that context under the lock and decides on the copy.
 * Started clears the context, so each run's end is judged only by what that run showed.
 */
#include "server/crash_restart.h"

#include "server/crash_record.h"
#include "workspace/panel_log.h"

CrashRestart::CrashRestart(const Config& config, RunFiles files)
    : config_(config),
      files_(std::move(files)),
      enabled_(config.CrashRestart),
      guard_(config.RestartLimit, std::chrono::minutes(config.RestartWindowMinutes)) {}

void CrashRestart::SetClocks(std::function<Clock::time_point()> now, std::function<std::time_t()> wallNow) {
  now_ = std::move(now);
  wallNow_ = std::move(wallNow);
}

void CrashRestart::Started() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    context_ = {};
  }
  // Only the first start, the operator's own, marks an earlier crash record; automatic restarts
  // after it leave that record alone, and a record that is already marked keeps its first time.
  if (!firstStart_) return;
  firstStart_ = false;
  std::optional<CrashRecord> earlier = ReadCrashRecord(files_);
  if (!earlier || earlier->startedAgain != 0) return;
  earlier->startedAgain = wallNow_();
  WriteCrashRecord(files_, *earlier);
}

void CrashRestart::SawLine(std::string_view line) {
  if (!IsStoppingLine(line)) return;
  std::lock_guard<std::mutex> lock(mu_);
  context_.sawStopping = true;
}

void CrashRestart::StopAsked() {
  std::lock_guard<std::mutex> lock(mu_);
  context_.stopAsked = true;
}

void CrashRestart::Hung() {
  std::lock_guard<std::mutex> lock(mu_);
  context_.hung = true;
}

bool CrashRestart::stopAsked() {
  std::lock_guard<std::mutex> lock(mu_);
  return context_.stopAsked;
}

std::optional<std::chrono::seconds> CrashRestart::Ended(const ProcessEnd& end, bool cameUp) {
  EndContext context;
  {
    std::lock_guard<std::mutex> lock(mu_);
    context = context_;
  }
  lastWasCrash_ = IsCrash(end, context);
  if (!lastWasCrash_) return std::nullopt;
  std::string cause = DescribeEnd(end, context);
  PanelLog(config_, "CRASH  (%s)", cause.c_str());
  CrashRecord record;
  record.lastCrash = wallNow_();
  record.cause = cause;
  std::optional<std::chrono::seconds> pause;
  // When a run crashes before it came up, the guard is not asked, so no restart is counted for it
  // and none is tried.
  if (enabled_ && !cameUp) {
    PanelLog(config_, "GIVEUP (启动后随即退出，不自动重启)");
  } else if (enabled_) {
    pause = guard_.OnCrash(now_());
    if (!pause)
      PanelLog(config_, "GIVEUP (%lld 分钟内已自动重启 %lld 次，不再重启)",
               static_cast<long long>(config_.RestartWindowMinutes),
               static_cast<long long>(guard_.restarts()));
  }
  record.restarts = guard_.restarts();
  // gaveUp is set only when the guard refused a restart; a run that never came up leaves it false,
  // and so do restarts that are turned off.
  record.gaveUp = enabled_ && cameUp && !pause;
  WriteCrashRecord(files_, record);
  record_ = record;
  if (pause)
    PanelLog(config_, "RESTART (第 %lld 次，%lld 秒后)", static_cast<long long>(guard_.restarts()),
             static_cast<long long>(pause->count()));
  return pause;
}

void CrashRestart::RestartFailed(const std::string& why) {
  PanelLog(config_, "GIVEUP (自动重启失败: %s)", why.c_str());
  record_.gaveUp = true;
  WriteCrashRecord(files_, record_);
}
