// GET /api/status: what the panel's status box shows.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include "web/action_feed.h"
#include "workspace/config.h"

/// The server's state, settings, uptime, status ping and last crash, with the
/// action feed's last action. Asks the supervisor and the server: call it
/// off the network thread.
nlohmann::json PanelStatus(const Config& config, ActionFeed& actions);
