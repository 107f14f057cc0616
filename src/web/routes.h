// The panel's requests, routed: a table from method and path to handler,
// with the login, session and CSRF checks each route asks for.
#pragma once

#include <string>

#include "web/http.h"
#include "web/panel_state.h"

/// Answers one request (a page or /api/...) from `peer`; reply is called
/// exactly once, on any thread.
void HandleRequest(PanelState& panel, HttpRequest& req, const std::string& peer, Reply reply);
