/*
 * Stops the server through ServerControl. For a restart it reports, pauses kRestartPause through
 * the given sleep or a real one, and calls start. A failed stop returns before any pause.
 */
#include "ops/restart.h"

#include <thread>

Status StopServer(const Config& config, ServerControl& server, Reporter& reporter) {
  return server.Stop(config, reporter);
}

Status RestartServer(const Config& config, ServerControl& server, Reporter& reporter,
                     const std::function<void()>& start,
                     const std::function<void(std::chrono::milliseconds)>& sleep) {
  if (Status s = StopServer(config, server, reporter); !s.ok()) return s;
  reporter.Step("服务器已关闭，3 秒后重启...");
  if (sleep)
    sleep(kRestartPause);
  else
    std::this_thread::sleep_for(kRestartPause);
  start();
  return {};
}
