#include "workspace/panel_log.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <memory>
#include <mutex>
#include <vector>

#include "base/clock.h"
#include "base/fs.h"
#include "base/log_file.h"
#include "base/output.h"
#include "base/text.h"

namespace {

// The panel log this process writes (one workspace's; another one's
// replaces it). Never destroyed: threads that outlive main's return (an
// alert's sender) may still write a line; a compression cut short by the
// exit is finished by the next writer.
struct PanelLogs {
  std::mutex mu;
  std::string path;
  std::unique_ptr<RotatingLog> log;
};

PanelLogs& panelLogs() {
  static PanelLogs* logs = new PanelLogs;
  return *logs;
}

}  // namespace

void PanelLog(const Config& config, const char* format, ...) {
  MkdirAll(config.LogsDir());
  va_list args;
  va_start(args, format);
  std::string msg = VSprintf(format, args);
  va_end(args);
  PanelLogs& logs = panelLogs();
  std::lock_guard<std::mutex> lock(logs.mu);
  std::unique_ptr<RotatingLog>& log = logs.log;
  if (!log || logs.path != config.PanelLog()) {
    log.reset();
    logs.path = config.PanelLog();
    log = std::make_unique<RotatingLog>(
        config.PanelLog(),
        RotatingLog::Options{.maxBytes = static_cast<uint64_t>(std::max<int64_t>(config.LogMaxMiB, 1)) << 20,
                             .keep = static_cast<int>(std::clamp<int64_t>(config.LogKeep, 0, 10000)),
                             .lockPath = JoinPath(config.LogsDir(), ".panel.log.lock")});
  }
  log->Append(msg);
}

void showPanelLog(const Config& config) {
  Result<std::string> content = ReadFile(config.PanelLog());
  if (!content.ok()) {
    Print("  暂无面板日志。\n");
    return;
  }
  std::string_view text = TrimSpace(*content);
  std::vector<std::string_view> lines;
  size_t pos = 0;
  for (;;) {
    size_t nl = text.find('\n', pos);
    if (nl == std::string_view::npos) {
      lines.push_back(text.substr(pos));
      break;
    }
    lines.push_back(text.substr(pos, nl - pos));
    pos = nl + 1;
  }
  std::string out = "  ---------- 面板日志（最近 30 行） ----------\n";
  size_t first = lines.size() > 30 ? lines.size() - 30 : 0;
  for (size_t k = first; k < lines.size(); ++k) {
    out += "  ";
    out.append(lines[k]);
    out += '\n';
  }
  Print(out);
}
