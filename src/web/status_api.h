// GET /api/status: what the panel's status box shows.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include "web/action_feed.h"
#include "workspace/config.h"

/// The status snapshot's fields (StatusJson: state, uptime, last crash) with
/// the settings, the status ping and the action feed's last action. Asks the supervisor and the server: call
/// it off the network thread.
nlohmann::json PanelStatus(const Config& config, ActionFeed& actions);
