/*
 * Builds the panel's status JSON. It starts from ReadStatus, adds configuration fields, the
 * countdown and the current action's snapshot, and adds a status ping to the local port when the
 * server is running. The ping field stays null unless that ping succeeds.
 */
#include "web/status_api.h"

#include <chrono>
#include <nlohmann/json.hpp>

#include "ops/status.h"
#include "server/server_manager.h"
#include "server/status_ping.h"

using json = nlohmann::json;
using namespace std::chrono_literals;

json PanelStatus(const Config& config, ActionFeed& actions) {
  ServerStatus status = ReadStatus(config, ServerManager::Instance());
  json j = StatusJson(status);
  // update overwrites any key of the same name that StatusJson already set.
  j.update(json{{"initialized", config.Initialized},
                {"core", config.Core},
                {"version", config.MCVersion},
                {"jar", config.ServerJar},
                {"minMem", config.MinMem},
                {"maxMem", config.MaxMem},
                {"port", config.Port},
                {"onlineMode", config.OnlineMode},
                {"ping", nullptr},
                {"countdown", status.countdown.empty() ? json(nullptr) : json(status.countdown)},
                {"action", actions.Snapshot()}});
  // The port is checked against the uint16_t range before the cast; 70000, for example, would
  // otherwise wrap to 4464.
  if (status.state == ServerState::Kind::Running && config.Port > 0 && config.Port < 65536) {
    // The ping goes to loopback with a 1.5 s limit, so a slow server delays the answer by at most
    // that.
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
