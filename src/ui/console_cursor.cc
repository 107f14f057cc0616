#include "ui/console_cursor.h"

#include <algorithm>

namespace {

// The most lines the server manager keeps; once it holds this many, every new
// line pushes the oldest one out and positions slide.
constexpr size_t kWindowLines = 1000;

}  // namespace

ConsoleCursor::ConsoleCursor(ServerManager& manager) : manager_(manager) {
  seen_ = manager_.linesSince(0).lines;
}

std::vector<std::string> ConsoleCursor::Poll() {
  if (seen_.size() < kWindowLines) {
    // While nothing has been dropped, positions are stable and the lines
    // after ours are exactly the new ones.
    LinesSince since = manager_.linesSince(seen_.size());
    if (since.count < kWindowLines) {
      seen_.insert(seen_.end(), since.lines.begin(), since.lines.end());
      return std::move(since.lines);
    }
  } else {
    // Full window: a changed last line is the cheap sign that lines arrived.
    std::vector<std::string> last = manager_.recentLines(1);
    if (last.size() == 1 && last[0] == seen_.back()) return {};
  }
  std::vector<std::string> now = manager_.linesSince(0).lines;
  std::vector<std::string> fresh = linesAfterOverlap(seen_, now);
  seen_ = std::move(now);
  return fresh;
}

std::vector<std::string> ConsoleCursor::Last(size_t n) const {
  size_t m = std::min(n, seen_.size());
  return std::vector<std::string>(seen_.end() - static_cast<std::ptrdiff_t>(m), seen_.end());
}

std::vector<std::string> linesAfterOverlap(const std::vector<std::string>& before,
                                           const std::vector<std::string>& now) {
  for (size_t drop = 0; drop < before.size(); ++drop) {
    size_t overlap = before.size() - drop;
    if (overlap > now.size()) continue;
    if (std::equal(before.begin() + static_cast<std::ptrdiff_t>(drop), before.end(), now.begin())) {
      return std::vector<std::string>(now.begin() + static_cast<std::ptrdiff_t>(overlap), now.end());
    }
  }
  return now;
}
