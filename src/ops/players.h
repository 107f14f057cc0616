// The players: who is online (the server's own answer to "list"), the
// whitelist, operators and bans from the server's own files, and the console
// commands that change them.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/status.h"
#include "workspace/config.h"

class ServerManager;

struct OnlinePlayers {
  int64_t online = 0;
  int64_t max = 0;
  std::vector<std::string> names;
};

/// The players of a "list" answer: "There are 2 of a max of 20 players
/// online: Steve, Alex" (or "There are 2/20 players online:"), a log prefix
/// before it allowed; nullopt for any other line.
std::optional<OnlinePlayers> ParseListLine(std::string_view line);

/// Sends "list" to the running server and waits up to `timeout` for its answer.
Result<OnlinePlayers> ListOnlinePlayers(ServerManager& manager,
                                        std::chrono::milliseconds timeout = std::chrono::milliseconds(3000));

/// The names in one of the server's JSON lists (whitelist.json, ops.json,
/// banned-players.json in the servers folder); empty when it is missing or unreadable.
std::vector<std::string> PlayerFileNames(const Config& config, const std::string& file);

/// The console command for a player action ("kick", "op", "deop",
/// "whitelist-add", "whitelist-remove", "ban", "pardon"), or an error for an
/// unknown action or a name that is no player name (one word of letters,
/// digits and _, at most 16).
Result<std::string> PlayerCommand(const std::string& action, const std::string& name);
