// ConsoleCursor: a console view's place in the server's console line buffer.
#pragma once

#include <string>
#include <vector>

#include "server/server_manager.h"

/// Follows the console line buffer of a server manager. The buffer keeps only
/// its newest lines, so once it is full a position in it no longer tells new
/// lines from old ones; the cursor therefore keeps a copy of the window it last
/// saw and, when the buffer is full, lines the current window up against it.
class ConsoleCursor {
 public:
  /// Starts at the end of the buffer as it is now.
  explicit ConsoleCursor(ServerManager& manager);

  /// The lines that arrived since the cursor last looked, oldest first.
  std::vector<std::string> Poll();

  /// The last n lines the cursor has seen, oldest first.
  std::vector<std::string> Last(size_t n) const;

 private:
  ServerManager& manager_;
  std::vector<std::string> seen_;  // the window as last seen
};

/// The lines at the end of `now` that follow the longest tail of `before`
/// that `now` begins with; all of `now` when they do not overlap.
std::vector<std::string> linesAfterOverlap(const std::vector<std::string>& before,
                                           const std::vector<std::string>& now);
