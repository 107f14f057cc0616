/*
 * ReadStatus takes one snapshot from the server control and the run files: state, pid, uptime, a
 * countdown, a crash record and an optional saving note. The text and JSON functions only render
 * that snapshot, for the menu's status line, the full report, the status command, the panel and
 * scripts. StatusScriptJson alone does more I/O: it reads the configured port and pings a running
 * server for its players.
 */
#include "ops/status.h"

#include "base/fs.h"
#include "base/output.h"
#include "base/text.h"
#include "server/countdown.h"
#include "server/restart_pause.h"
#include "server/save_hold.h"
#include "server/server_process.h"
#include "server/server_record.h"
#include "server/hang_watcher.h"
#include "server/status_ping.h"
#include "workspace/run_files.h"

using Kind = ServerState::Kind;

ServerStatus ReadStatus(const Config& config, ServerControl& server, const StatusRequest& request) {
  ServerStatus status;
  RunFiles files = RunFilesOf(RootDir());
  // Read only when asked, before the state is taken.
  if (request.savingNote) status.savingNote = CheckSavingLeftOff(files, config.ServersDir());
  ServerState state = server.State();
  status.state = state.kind;
  status.restartIn = state.restartIn;
  if (state.kind == Kind::Running) {
    status.pid = state.pid;
    // Its process unknown: it may have ended between the two questions.
    if (!state.pid && !server.IsRunning()) status.state = Kind::Stopped;
    if (state.pid) status.uptime = ProcessAge(*state.pid);
    // Only the record of the supervisor that runs the server now.
    std::optional<CountdownRecord> countdown = ReadCountdownRecord(files);
    std::optional<ServerRecord> record = ReadRecord(files);
    // A countdown counts only when its supervisor and that supervisor's start time both match the
    // server record; a countdown left by an earlier supervisor is not shown.
    if (countdown && record && countdown->supervisor == record->supervisor &&
        countdown->supervisorStart == record->supervisorStart)
      status.countdown = CountdownRecordText(*countdown);
  }
  // Read in every state, so a stopped server can still show its last crash.
  status.crash = ReadCrashRecord(files);
  return status;
}

std::string StateWords(const ServerStatus& status) {
  switch (status.state) {
    case Kind::Running:
      return "运行中";
    case Kind::Restarting:
      // The restart pause's words depend on restartIn.
      return RestartPauseText(status.restartIn);
    case Kind::Exited:
      return kServerExited;
    case Kind::Stopped:
      break;
  }
  return "未运行";
}

namespace {

// The state as a sentence of its own: "服务器运行中", "服务器未运行", or the
// words of the moments between.
std::string stateSentence(const ServerStatus& status) {
  // Running and Stopped get whole sentences; Restarting and Exited reuse StateWords.
  return status.state == Kind::Running   ? "服务器运行中"
         : status.state == Kind::Stopped ? "服务器未运行"
                                         : StateWords(status);
}

}  // namespace

std::string CrashNote(const ServerStatus& status) {
  return status.crash ? "  " + CrashSummary(*status.crash) + "\n" : "";
}

namespace {

// "  将于 HH:MM:SS 重启\n" under a state, or "".
std::string countdownNote(const ServerStatus& status) {
  return status.countdown.empty() ? "" : "  " + status.countdown + "\n";
}

}  // namespace

std::string StatusLine(const Config& config, const ServerStatus& status) {
  // An uninitialized workspace ignores the status entirely.
  if (!config.Initialized) return "\n[● 未初始化] 尚未配置服务器，请先完成开服向导。\n";
  return Sprintf("\n[● %s] %s %s (%s) | 内存 %s~%s | 端口 %lld\n", StateWords(status).c_str(),
                 config.Core.c_str(), config.MCVersion.c_str(), config.ServerJar.c_str(), config.MinMem.c_str(),
                 config.MaxMem.c_str(), static_cast<long long>(config.Port)) +
         countdownNote(status) + CrashNote(status);
}

std::string StatusReport(const Config& config, const ServerStatus& status) {
  // Anything but Running is a single sentence plus any crash note.
  if (status.state != Kind::Running) return "  " + stateSentence(status) + "。\n" + CrashNote(status);
  std::string consoleLog = JoinPath(config.LogsDir(), "console.log");
  // A server whose console cannot be reached and whose record is gone still runs.
  std::string head = status.pid ? "  运行中 (PID " + std::to_string(*status.pid) + ")\n"
                                : "  运行中（无法连接服务器控制台）\n";
  return head + countdownNote(status) +
         Sprintf("  核心版本: %s %s\n  内存: %s ~ %s\n  端口: %lld\n  正版校验: %s\n  控制台日志: %s\n",
                 config.Core.c_str(), config.MCVersion.c_str(), config.MinMem.c_str(), config.MaxMem.c_str(),
                 static_cast<long long>(config.Port), config.OnlineMode ? "true" : "false", consoleLog.c_str()) +
         CrashNote(status);
}

std::string StatusCommandText(const ServerStatus& status) {
  return status.savingNote + stateSentence(status) + "\n" + countdownNote(status) + CrashNote(status);
}

nlohmann::json StatusJson(const ServerStatus& status) {
  using nlohmann::json;
  // Indexed by the enum's value, so it must list names in Kind's order.
  static constexpr const char* kStateNames[] = {"stopped", "running", "restarting", "exited"};
  bool running = status.state == Kind::Running;
  // pid and uptime are null unless the server runs with a positive pid.
  bool withPid = running && status.pid && *status.pid > 0;
  return json{
      {"running", running},
      {"restarting", status.state == Kind::Restarting ? json(RestartPauseText(status.restartIn)) : json(nullptr)},
      {"pid", withPid ? json(*status.pid) : json(nullptr)},
      {"uptime", withPid && status.uptime ? json(*status.uptime) : json(nullptr)},
      {"crash", status.crash ? json(CrashSummary(*status.crash)) : json(nullptr)},
      {"state", kStateNames[static_cast<int>(status.state)]},
      {"stateText", StateWords(status)},
  };
}

nlohmann::json StatusScriptJson(const Config& config, const ServerStatus& status) {
  using nlohmann::json;
  json j = StatusJson(status);
  j["core"] = config.Core.empty() ? json(nullptr) : json(config.Core);
  j["version"] = config.MCVersion.empty() ? json(nullptr) : json(config.MCVersion);
  // The port the server listens on: server.properties has the last word.
  uint16_t port = ConfiguredServerPort(config);
  j["port"] = port;
  j["players"] = nullptr;
  // Pings only a running server with a nonzero port, waiting at most 1.5 s; a failed ping leaves
  // players null.
  if (status.state == Kind::Running && port > 0) {
    Result<StatusPingReply> ping = StatusPing("127.0.0.1", port, std::chrono::milliseconds(1500));
    if (ping.ok()) j["players"] = json{{"online", ping->online}, {"max", ping->max}, {"names", ping->players}};
  }
  // Trimmed, since the text form carries spacing around the note.
  j["savingNote"] = status.savingNote.empty() ? json(nullptr) : json(std::string(TrimSpace(status.savingNote)));
  j["countdown"] = status.countdown.empty() ? json(nullptr) : json(status.countdown);
  return j;
}
