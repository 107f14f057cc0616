// What one running panel holds, shared by its connections and its handlers:
// the settings it started with, who may use it, the live console and the
// action feed.
#pragma once

#include <boost/asio/io_context.hpp>

#include "web/action_feed.h"
#include "web/actions.h"
#include "web/auth.h"
#include "web/console_feed.h"
#include "workspace/config.h"

struct PanelState {
  PanelState(boost::asio::io_context& ioc, const Config& config, bool tls)
      : ioc(ioc),
        config(config),
        tls(tls),
        auth(config, tls, [this] { feed.CloseEnded(); }),
        feed(ioc, auth),
        actionFeed([this](std::string m) { feed.Broadcast(std::move(m)); }),
        actions(config, actionFeed) {}

  boost::asio::io_context& ioc;  // the network thread's
  const Config config;           // as the panel started; handlers read config.json again
  const bool tls;
  PanelAuth auth;
  ConsoleFeed feed;
  ActionFeed actionFeed;
  PanelActions actions;
};
