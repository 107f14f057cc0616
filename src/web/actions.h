// What the panel's pages ask the server to do: start, stop, restart, backup
// and restore (one at a time, reported on the action feed), and console
// commands.
#pragma once

#include <nlohmann/json_fwd.hpp>
#include <string>
#include <vector>

#include "web/action_feed.h"
#include "web/http.h"
#include "ops/update.h"
#include "web/panel_reporter.h"
#include "workspace/config.h"

class PanelActions {
 public:
  /// `config`: the one the panel started with, used while config.json
  /// cannot be read.
  PanelActions(const Config& config, ActionFeed& feed) : config_(config), feed_(feed) {}

  /// POST /api/<what> for start, stop, restart, backup and restore: checks
  /// the request's body, answers, and carries the action out off the
  /// network thread.
  void Begin(const std::string& what, const nlohmann::json& body, const std::string& peer, JsonReply answer);

  /// POST /api/command: sends the body's line to the server.
  void SendCommand(const nlohmann::json& body, const std::string& peer, JsonReply answer);

  /// POST /api/countdown: {"what": "stop"|"restart", "seconds": n} hands a
  /// countdown to the supervisor, {"cancel": true} ends the pending one.
  void Countdown(const nlohmann::json& body, const std::string& peer, JsonReply answer);

  /// GET /api/settings: {"settings": {key: text}}. POST: {"settings": {key:
  /// text}} checked and saved together, or refused with the first fault.
  void ReadSettings(JsonReply answer);
  /// GET /api/players: who is online (asked of the server with "list"), the
  /// whitelist, operators and bans. POST /api/player {"action", "name"}:
  /// the action's console command.
  void Players(JsonReply answer);
  void PlayerAction(const nlohmann::json& body, const std::string& peer, JsonReply answer);
  void SaveSettings(const nlohmann::json& body, const std::string& peer, JsonReply answer);

 private:
  void runStart(const Config& config);
  void runStop(const Config& config, bool restart, const PageAnswer& page);
  void runBackup(const Config& config, const PageAnswer& page);
  void runRestore(const Config& config, const std::string& name, const PageAnswer& page);
  void runUpdate(const Config& config, const UpdateRequest& request, bool rollback, const PageAnswer& page);

  const Config config_;
  ActionFeed& feed_;
};

/// The config as it is on disk now (another run may have changed it), or
/// `fallback`.
Config CurrentConfig(const Config& fallback);

/// The finished backups, newest first, as the restore menu lists them.
std::vector<std::string> BackupNames(const Config& config);
