#include "workspace/panel_log.h"

#include <cstdarg>
#include <cstdio>
#include <vector>

#include "base/clock.h"
#include "base/fs.h"
#include "base/output.h"
#include "base/text.h"

void PanelLog(const Config& config, const char* format, ...) {
  MkdirAll(config.LogsDir());
  va_list args;
  va_start(args, format);
  std::string msg = VSprintf(format, args);
  va_end(args);
  std::string line = "[" + LocalDateTime() + "] " + msg + "\n";
  AppendLine(config.PanelLog(), line);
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
