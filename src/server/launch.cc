/*
 * Encodes and decodes the report a supervisor sends up the pipe to the run that started it.
 */
#include "server/launch.h"

#include <cstdint>
#include <optional>

#include "base/text.h"

std::string EncodeLaunchOk(pid_t pid) { return "OK " + std::to_string(pid) + "\n"; }

std::string EncodeLaunchError(std::string_view message) { return "ERR " + std::string(message); }

Result<pid_t> DecodeLaunchReport(std::string_view report) {
  if (report.starts_with("ERR ")) return Status::Error("启动失败: " + std::string(report.substr(4)));
  if (report.starts_with("OK ") && report.ends_with('\n')) {
    std::optional<int64_t> pid = ParseInt64(report.substr(3, report.size() - 4));
    // A pid must end with the newline, be positive and fit in int32, so "OK 12" and "OK 0\n" both
    // read as an unexpected end.
    if (pid && *pid > 0 && *pid <= INT32_MAX) return static_cast<pid_t>(*pid);
  }
  return Status::Error("启动失败: 后台进程意外退出");
}
