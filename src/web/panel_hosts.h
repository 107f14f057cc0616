// The names the panel answers to: the Host and Origin a browser sends must
// name the panel itself, so that a page of another site whose name was made
// to resolve to this machine (DNS rebinding) is refused.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "workspace/config.h"

class PanelHosts {
 public:
  /// From the settings: webAddress and webPort, webHosts, and whether the
  /// panel speaks TLS.
  PanelHosts(const Config& config, bool tls);

  /// True when a Host header value ("name" or "name:port") names the panel:
  /// localhost, 127.0.0.1, [::1] or webAddress with the panel's port (any
  /// address literal when webAddress is 0.0.0.0 or ::), or a webHosts name
  /// (with its port when it gives one, else with any).
  bool Allows(std::string_view host) const;

  /// True when an Origin header value ("scheme://host[:port]") is a page of
  /// the panel: its host is allowed as above and its scheme is the panel's
  /// (either one for a webHosts name, as behind a proxy that ends TLS).
  bool AllowsOrigin(std::string_view origin) const;

 private:
  enum class Match { None, Own, Listed };
  Match match(std::string_view host, int defaultPort) const;

  struct Listed {
    std::string name;
    int port = 0;  // 0: any
  };
  int port_;
  bool tls_;
  std::string address_;  // webAddress as a Host names it (IPv6 in brackets)
  bool wildcard_;        // webAddress is 0.0.0.0 or ::
  std::vector<Listed> listed_;
};
