/*
 * Writes the restart pause as key=value lines to run/restart and reads it back. It reports the
 * time left only while the boot id, the supervisor pid and that pid's kernel start time all still
 * match a live supervisor. Writing replaces the file with mode 0600.
 */
#include "server/restart_pause.h"

#include <unistd.h>

#include <algorithm>
#include <climits>

#include "base/fs.h"
#include "base/text.h"
#include "server/server_process.h"

std::string EncodeRestartPause(const RestartPause& p) {
  // restartAt is stored as milliseconds of the monotonic clock, so it only holds within one boot;
  // this is why boot is stored too.
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(p.restartAt.time_since_epoch()).count();
  return "supervisor=" + std::to_string(p.supervisor) +
         "\nsupervisorStart=" + std::to_string(p.supervisorStart) + "\nboot=" + p.boot +
         "\nrestartAt=" + std::to_string(ms) + "\n";
}

std::optional<RestartPause> DecodeRestartPause(std::string_view text) {
  RestartPause p;
  bool supervisor = false, start = false, boot = false, at = false;
  bool whole = ForEachField(text, [&](std::string_view key, std::string_view value) {
    if (key == "boot") {
      p.boot = std::string(value);
      boot = true;
      return true;
    }
    std::optional<int64_t> v = ParseInt64(value);
    // Every key except boot must carry an integer, otherwise the lambda returns false.
    if (!v) return false;
    if (key == "supervisor" && *v > 0 && *v <= INT32_MAX) {
      p.supervisor = static_cast<pid_t>(*v);
      supervisor = true;
    } else if (key == "supervisorStart" && *v >= 0) {
      p.supervisorStart = static_cast<uint64_t>(*v);
      start = true;
    } else if (key == "restartAt") {
      p.restartAt = std::chrono::steady_clock::time_point(std::chrono::milliseconds(*v));
      at = true;
    }
    return true;
  });
  // All four flags must be set. An out-of-range supervisor or a negative start leaves its flag
  // unset, so the text is refused; unknown numeric keys are ignored.
  if (!whole || !supervisor || !start || !boot || !at) return std::nullopt;
  return p;
}

std::string RestartPausePath(const RunFiles& files) { return JoinPath(files.dir, "restart"); }

Status WriteRestartPause(const RunFiles& files, const RestartPause& pause) {
  return ReplaceFile(RestartPausePath(files), EncodeRestartPause(pause), 0600);
}

// unlink's result is not checked, so a file that is already gone is not an error.
void RemoveRestartPause(const RunFiles& files) { ::unlink(RestartPausePath(files).c_str()); }

std::optional<std::chrono::seconds> RestartPauseLeft(const RunFiles& files) {
  Result<std::string> text = ReadFile(RestartPausePath(files));
  if (!text.ok()) return std::nullopt;
  std::optional<RestartPause> p = DecodeRestartPause(*text);
  // This refuses a file from another boot, a pid reused by another process (its start time
  // differs), or a supervisor that has ended.
  if (!p || p->boot != BootId() || ProcessStartTime(p->supervisor) != p->supervisorStart ||
      !SupervisorAlive(files))
    return std::nullopt;
  return SecondsLeft(p->restartAt - std::chrono::steady_clock::now());
}

std::chrono::seconds SecondsLeft(std::chrono::steady_clock::duration left) {
  // Rounds up, so 2.1 s becomes 3 s; a restartAt already past becomes 1 s.
  auto s = std::chrono::ceil<std::chrono::seconds>(left);
  return std::max(s, std::chrono::seconds(1));
}

std::string RestartPauseText(std::chrono::seconds left) {
  return "服务器已崩溃，" + std::to_string(left.count()) + " 秒后自动重启";
}
