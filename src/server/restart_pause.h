// Restart pause: run/restart, how a supervisor whose server crashed tells
// every run that it will start the server again and when, and the words the
// views give that moment.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/status.h"
#include "workspace/run_files.h"

struct RestartPause {
  pid_t supervisor = 0;          // the supervisor that waits
  uint64_t supervisorStart = 0;  // its kernel start time
  std::string boot;              // this boot's id: the times below only hold within it
  std::chrono::steady_clock::time_point restartAt;  // when the server starts again
};

/// "key=value" lines: supervisor, supervisorStart, boot, restartAt (ms of the
/// monotonic clock, which every process of one boot shares).
std::string EncodeRestartPause(const RestartPause& pause);
/// nullopt unless every key is there with a number where one belongs.
std::optional<RestartPause> DecodeRestartPause(std::string_view text);

/// run/restart of the workspace.
std::string RestartPausePath(const RunFiles& files);
Status WriteRestartPause(const RunFiles& files, const RestartPause& pause);
/// Gone once the server runs again or the supervisor has ended.
void RemoveRestartPause(const RunFiles& files);

/// How long until the workspace's server is started again: only while the
/// supervisor that wrote run/restart lives and waits (a file its dead
/// supervisor left says nothing). Never below one second.
std::optional<std::chrono::seconds> RestartPauseLeft(const RunFiles& files);

/// Seconds left, rounded up, at least 1.
std::chrono::seconds SecondsLeft(std::chrono::steady_clock::duration left);

/// "服务器已崩溃，N 秒后自动重启": the answer of every view and request
/// between a crash and its restart.
std::string RestartPauseText(std::chrono::seconds left);
