#include "web/status_api.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "base/fs.h"
#include "base/text.h"
#include "server/crash_record.h"
#include "server/restart_pause.h"
#include "server/server_manager.h"
#include "server/status_ping.h"
#include "workspace/run_files.h"

using json = nlohmann::json;
using namespace std::chrono_literals;

namespace {

// The seconds since the process started, from /proc.
std::optional<int64_t> uptimeSeconds(pid_t pid) {
  Result<std::string> stat = ReadFile("/proc/" + std::to_string(pid) + "/stat");
  Result<std::string> up = ReadFile("/proc/uptime");
  if (!stat.ok() || !up.ok()) return std::nullopt;
  size_t paren = stat->rfind(')');
  if (paren == std::string::npos) return std::nullopt;
  // Fields after the name start with the state (field 3); the start time is field 22.
  std::string_view rest = std::string_view(*stat).substr(paren + 2);
  for (int field = 3; field < 22; ++field) {
    size_t sp = rest.find(' ');
    if (sp == std::string_view::npos) return std::nullopt;
    rest.remove_prefix(sp + 1);
  }
  int64_t ticks = LeadingDigits(rest);
  double sinceBoot = std::strtod(up->c_str(), nullptr);
  long hz = sysconf(_SC_CLK_TCK);
  if (hz <= 0) return std::nullopt;
  return std::max<int64_t>(0, static_cast<int64_t>(sinceBoot) - ticks / hz);
}

}  // namespace

json PanelStatus(const Config& config, ActionFeed& actions) {
  ServerManager& manager = ServerManager::Instance();
  ServerState state = manager.State();
  bool running = state.kind == ServerState::Kind::Running;
  pid_t pid = running ? state.pid.value_or(0) : 0;
  json j{{"initialized", config.Initialized},
         {"running", running},
         // Between a crash and its restart, in the words of the menu's status line.
         {"restarting", state.kind == ServerState::Kind::Restarting ? json(RestartPauseText(state.restartIn))
                                                                    : json(nullptr)},
         {"pid", pid > 0 ? json(pid) : json(nullptr)},
         {"core", config.Core},
         {"version", config.MCVersion},
         {"jar", config.ServerJar},
         {"minMem", config.MinMem},
         {"maxMem", config.MaxMem},
         {"port", config.Port},
         {"onlineMode", config.OnlineMode},
         {"uptime", nullptr},
         {"ping", nullptr},
         {"action", actions.Snapshot()}};
  // The last crash, in the words of the menu's status.
  std::optional<CrashRecord> crash = ReadCrashRecord(RunFilesOf(RootDir()));
  j["crash"] = crash ? json(CrashSummary(*crash)) : json(nullptr);
  if (pid > 0) {
    if (std::optional<int64_t> up = uptimeSeconds(pid)) j["uptime"] = *up;
  }
  if (running && config.Port > 0 && config.Port < 65536) {
    Result<StatusPingReply> ping = StatusPing("127.0.0.1", static_cast<uint16_t>(config.Port), 1500ms);
    if (ping.ok())
      j["ping"] = json{{"version", ping->version},
                       {"online", ping->online},
                       {"max", ping->max},
                       {"players", ping->players},
                       {"motd", ping->motd}};
  }
  return j;
}
