// Hang watcher: the thread that asks a ready server the status ping now and
// then (HangWatch decides when, and when silence means hung) and reports a
// hang once per run of the server.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string_view>
#include <thread>

#include "server/hang_watch.h"
#include "workspace/config.h"

/// The port the server listens on: server-port of servers/server.properties,
/// else the configured Port.
uint16_t ConfiguredServerPort(const Config& config);

class HangWatcher {
 public:
  struct Options {
    HangWatch::Timing timing;
    std::chrono::milliseconds pingTimeout{10000};
    std::function<uint16_t()> port;  // asked before every ping
    std::function<void()> onHung;    // called on the watcher's thread
  };

  explicit HangWatcher(Options options);
  /// Ends and joins the thread.
  ~HangWatcher();
  HangWatcher(const HangWatcher&) = delete;
  HangWatcher& operator=(const HangWatcher&) = delete;

  /// A line of the server's output (the Done line starts the pings).
  void SawLine(std::string_view line);
  /// A new run of the server: no pings until its own Done line.
  void Reset();

 private:
  void loop();

  Options options_;
  std::mutex mu_;
  std::condition_variable cv_;
  HangWatch watch_;
  uint64_t run_ = 0;  // counts Reset calls
  bool ending_ = false;
  std::thread thread_;
};
