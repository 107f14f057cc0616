// Service: a systemd unit that starts this workspace's server at boot, its
// main process the supervisor in the foreground (`hestrel run`), and one for
// its web panel (`hestrel web`) once the panel has a password.
#pragma once

#include <string>
#include <string_view>

#include "base/status.h"

/// A path escaped as `systemd-escape --path` does: "/srv/mc 1" gives
/// "srv-mc\x201".
std::string SystemdEscapePath(std::string_view path);

/// The unit's name for a workspace root (absolute): "hestrel-<escaped>.service".
std::string ServiceUnitName(std::string_view root);
/// The panel's unit: "hestrel-web-<escaped>.service".
std::string PanelUnitName(std::string_view root);

/// What goes into the unit.
struct ServiceUnit {
  std::string root;     // absolute workspace root
  std::string program;  // absolute path of the hestrel binary
  std::string user;     // User= of a system unit; empty for a user unit
  bool system = false;  // a system unit (multi-user.target) or a user one (default.target)
  bool panel = false;   // the web panel's unit (hestrel web) instead of the server's (hestrel run)
};

/// The unit file's text; an error when a path cannot be written into one
/// (a line feed in it).
Result<std::string> ServiceUnitText(const ServiceUnit& unit);

/// Where `hestrel service` writes and what it asks of systemctl.
struct ServiceTarget {
  std::string unitDir;  // empty: /etc/systemd/system as root, else ~/.config/systemd/user
  bool runSystemctl = true;
};

/// `hestrel service install`: writes the unit for the workspace and enables
/// it; the panel's too when its password is set.
Status InstallService(const ServiceTarget& target);
/// `hestrel service remove`: disables the units and removes them.
Status RemoveService(const ServiceTarget& target);
