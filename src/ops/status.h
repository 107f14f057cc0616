// The server's status: one snapshot of what every status view shows (the
// menu's status line and entry 4, `hestrel status`, the panel's status), and
// the words each view gives it. A view takes a snapshot and renders it; a new
// view (a JSON answer, a pending stop's countdown) is a new field here and a
// new rendering, never a new reading of the server.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "server/crash_record.h"
#include "server/server_control.h"
#include "workspace/config.h"

struct ServerStatus {
  ServerState::Kind state = ServerState::Kind::Stopped;
  std::optional<pid_t> pid;            ///< Running: the process, when known
  std::optional<int64_t> uptime;       ///< Running with a pid: seconds since it started
  std::chrono::seconds restartIn{0};   ///< Restarting: until the supervisor starts it again
  std::optional<CrashRecord> crash;    ///< the last crash (run/crash), whatever the state
  std::string savingNote;              ///< saving left paused by a backup cut short (asked for)
  std::string countdown;               ///< Running: a pending countdown ("将于 HH:MM:SS 重启"), or ""
};

struct StatusRequest {
  /// Also look for saving left paused by a backup cut short (CheckSavingLeftOff,
  /// which tidies a mark that no longer holds); the start and `hestrel status` show it.
  bool savingNote = false;
};

/// Reads the server's status once. A server whose process is unknown and
/// that no longer runs by the time it is asked again is Stopped.
ServerStatus ReadStatus(const Config& config, ServerControl& server, const StatusRequest& request = {});

/// The state in a word or a sentence: "运行中", "未运行", the crash restart's
/// pause ("服务器已崩溃，N 秒后自动重启"), or kServerExited.
std::string StateWords(const ServerStatus& status);
/// "  <crash summary>\n" under a status, or "" when the server never crashed.
std::string CrashNote(const ServerStatus& status);
/// The menu's status line above its entries ("\n[● 运行中] paper 1.21 ...\n"),
/// with the crash note.
std::string StatusLine(const Config& config, const ServerStatus& status);
/// Menu entry 4: the running server's process and settings, or what it is
/// doing instead, with the crash note.
std::string StatusReport(const Config& config, const ServerStatus& status);
/// `hestrel status`: the saving note, "服务器运行中" or what it is doing
/// instead, and the crash note.
std::string StatusCommandText(const ServerStatus& status);
/// The panel's fields of a status: running, restarting (the pause's words or
/// null), pid, uptime, crash (the summary or null), and state
/// ("stopped", "running", "restarting", "exited") with stateText
/// (StateWords).
nlohmann::json StatusJson(const ServerStatus& status);
/// `hestrel status --json`: StatusJson with the installed core and version,
/// the port (server.properties' server-port), the players the server's status ping reports (null when it does not
/// answer within a second and a half, or does not run), the saving note
/// (null when there is none) and a pending countdown (null: none).
nlohmann::json StatusScriptJson(const Config& config, const ServerStatus& status);
