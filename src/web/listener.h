// The panel's listening socket: accepts connections within the connection
// limits and starts an HttpSession (plain or TLS) for each; out of
// descriptors, it pauses instead of spinning.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>

#include "base/fd.h"
#include "web/connection_limits.h"
#include "web/panel_state.h"

class Listener {
 public:
  /// `tls`: the TLS context, or null for plain HTTP.
  Listener(boost::asio::io_context& ioc, PanelState& panel, boost::asio::ip::tcp::acceptor& acceptor,
           boost::asio::ssl::context* tls);

  /// Accepts connections until the acceptor is closed.
  void Accept();

 private:
  void outOfDescriptors();
  void pauseAccepting();

  boost::asio::io_context& ioc_;
  PanelState& panel_;
  boost::asio::ip::tcp::acceptor& acceptor_;
  boost::asio::ssl::context* tls_;
  boost::asio::steady_timer pause_;
  UniqueFd spare_;  // given up to take a connection off the queue when out of descriptors
  ConnectionLimits limits_;
};
