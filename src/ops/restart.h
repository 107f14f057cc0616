// The stop and restart actions: the server stopped the normal way, and for a
// restart started again after a short pause.
#pragma once

#include <chrono>
#include <functional>

#include "base/reporter.h"
#include "base/status.h"
#include "server/server_control.h"
#include "workspace/config.h"

/// The pause of a restart between the server's stop and its start.
inline constexpr std::chrono::seconds kRestartPause{3};

/// Stops the server; Stop's steps and the kill's note go to `reporter`.
/// The error says why it could not ("服务器未在运行", ...).
Status StopServer(const Config& config, ServerControl& server, Reporter& reporter);

/// Stops the server, says "服务器已关闭，3 秒后重启...", waits kRestartPause
/// (through `sleep`; empty: a real sleep) and calls `start`, the front end's
/// start. A failed stop is returned and nothing is started.
Status RestartServer(const Config& config, ServerControl& server, Reporter& reporter,
                     const std::function<void()>& start,
                     const std::function<void(std::chrono::milliseconds)>& sleep = {});
