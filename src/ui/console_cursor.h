// ConsoleCursor: a console view's place in the server's console lines.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "server/server_manager.h"

/// Follows the console lines of a server manager by their numbers, so that
/// it never loses its place however the window slides or lines repeat.
class ConsoleCursor {
 public:
  /// Starts after the line numbered `last` (ConsoleLines::last).
  ConsoleCursor(ServerManager& manager, uint64_t last) : manager_(manager), last_(last) {}

  /// The lines that arrived since the cursor last looked, oldest first;
  /// where lines left the window before it looked, a line that says how
  /// many.
  std::vector<std::string> Poll();

 private:
  ServerManager& manager_;
  uint64_t last_;
};
