#include "web/console_history.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>
#include <string_view>
#include <vector>

#include "base/fd.h"
#include "base/text.h"

using json = nlohmann::json;

namespace {

// The supervisor's note as a run begins, after the line's time stamp.
constexpr std::string_view kRunStarted = "[panel] 服务器进程已启动";

// The file's last `maxBytes`, or "" when it cannot be read.
std::string tail(const std::string& path, size_t maxBytes) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  struct stat st;
  if (!fd.valid() || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return "";
  off_t size = st.st_size;
  off_t from = size > static_cast<off_t>(maxBytes) ? size - static_cast<off_t>(maxBytes) : 0;
  std::string out(static_cast<size_t>(size - from), '\0');
  size_t got = 0;
  while (got < out.size()) {
    ssize_t n = ::pread(fd.get(), out.data() + got, out.size() - got, from + static_cast<off_t>(got));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  out.resize(got);
  // A cut at the front leaves part of a line: it goes.
  if (from > 0) {
    size_t nl = out.find('\n');
    out.erase(0, nl == std::string::npos ? out.size() : nl + 1);
  }
  return out;
}

}  // namespace

json ConsoleHistory(const std::string& path, size_t maxLines, size_t maxBytes) {
  std::string text = tail(path, maxBytes);
  std::vector<std::string> lines;
  std::string_view all = text;
  while (!all.empty()) {
    size_t nl = all.find('\n');
    std::string_view line = all.substr(0, nl);
    all = nl == std::string_view::npos ? std::string_view() : all.substr(nl + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(RepairUtf8(std::string(line)));
  }
  if (lines.size() > maxLines) lines.erase(lines.begin(), lines.end() - static_cast<ptrdiff_t>(maxLines));
  json runStart = nullptr;
  for (size_t k = lines.size(); k-- > 0;) {
    std::string_view l = lines[k];
    // "[YYYY-MM-DD HH:MM:SS] " (or "[HH:MM:SS] " of older files) before the note.
    size_t close = l.starts_with('[') ? l.find("] ") : std::string_view::npos;
    if (close != std::string_view::npos && l.substr(close + 2).starts_with(kRunStarted)) {
      runStart = k;
      break;
    }
  }
  return json{{"lines", lines}, {"runStart", runStart}};
}
