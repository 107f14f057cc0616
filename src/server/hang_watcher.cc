/*
 * Runs one thread that pings the local server on the schedule HangWatch keeps, and calls onHung
 * when the silence passes the limit. The output thread passes Done lines and run resets in under
 * mu_ and wakes the loop. The ping and onHung run with the lock released, and run_ tells the loop
 * whether a reset happened in the meantime.
 */
#include "server/hang_watcher.h"

#include "base/fs.h"
#include "base/text.h"
#include "base/thread.h"
#include "server/status_ping.h"

uint16_t ConfiguredServerPort(const Config& config) {
  int64_t port = config.Port;
  if (Result<std::string> text = ReadFile(JoinPath(config.ServersDir(), "server.properties")); text.ok()) {
    std::string_view rest = *text;
    while (!rest.empty()) {
      size_t nl = rest.find('\n');
      std::string_view line = TrimSpace(rest.substr(0, nl));
      rest.remove_prefix(nl == std::string_view::npos ? rest.size() : nl + 1);
      if (!line.starts_with("server-port")) continue;
      size_t eq = line.find_first_of("=:");
      // The key must be exactly server-port, so a longer key that shares the prefix is skipped; a
      // later matching line overrides an earlier one.
      if (eq == std::string_view::npos || TrimSpace(line.substr(0, eq)) != "server-port") continue;
      if (std::optional<int64_t> v = ParseInt64(TrimSpace(line.substr(eq + 1)))) port = *v;
    }
  }
  // A port outside 1..65535 falls back to 25565, whether it came from the file or from the
  // configured Port.
  return port > 0 && port < 65536 ? static_cast<uint16_t>(port) : 25565;
}

HangWatcher::HangWatcher(Options options) : options_(std::move(options)), watch_(options_.timing) {
  thread_ = StartSignalFreeThread([this] { loop(); });
}

HangWatcher::~HangWatcher() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    ending_ = true;
  }
  cv_.notify_all();
  thread_.join();
}

void HangWatcher::SawLine(std::string_view line) {
  if (!IsDoneLine(line)) return;
  {
    std::lock_guard<std::mutex> lock(mu_);
    watch_.SawLine(line, HangWatch::Clock::now());
  }
  cv_.notify_all();
}

void HangWatcher::Reset() {
  std::lock_guard<std::mutex> lock(mu_);
  watch_.Reset();
  ++run_;
}

void HangWatcher::loop() {
  std::unique_lock<std::mutex> lock(mu_);
  while (!ending_) {
    if (!watch_.armed()) {
      cv_.wait(lock);
      continue;
    }
    if (HangWatch::Clock::now() < watch_.nextPing()) {
      cv_.wait_until(lock, watch_.nextPing());
      continue;
    }
    uint64_t run = run_;
    lock.unlock();
    uint16_t port = options_.port ? options_.port() : 25565;
    bool answered = StatusPing("127.0.0.1", port, options_.pingTimeout).ok();
    lock.lock();
    // A new run began during the ping: its answer says nothing about that run.
    if (run != run_ || !watch_.armed()) continue;
    if (watch_.PingDone(answered, HangWatch::Clock::now())) {
      watch_.Reset();
      lock.unlock();
      if (options_.onHung) options_.onHung();
      lock.lock();
    }
  }
}
