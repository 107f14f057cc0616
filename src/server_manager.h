// ServerManager: the one record of the server process, its console line
// buffer and console log, and the operations that start, feed and stop it.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config.h"
#include "status.h"

/// The lines of the console buffer from a position, with the count at that moment.
struct LinesSince {
  std::vector<std::string> lines;
  size_t count = 0;
};

/// The process-wide server manager; created empty, never destroyed.
class ServerManager {
 public:
  static ServerManager& Instance();

  /// True while a server process is running and its exit is not collected.
  bool IsRunning();
  /// Appends one line of server output to the buffer (and the console log).
  void logLine(std::string_view line);
  /// Copies of the last n lines, oldest first.
  std::vector<std::string> recentLines(size_t n);
  /// Copies of the lines from position k to the end, and the count.
  LinesSince linesSince(size_t k);
  /// The process id of the running server, read under the lock.
  std::optional<pid_t> Pid();

  /// Launches the server and returns at once.
  Status Start(const Config& config);
  /// Writes one line to the server's standard input.
  Status SendCommand(std::string_view line);
  /// Sends "stop", waits up to 30 s, kills when needed.
  Status Stop(const Config& config);

 private:
  ServerManager() = default;
};
