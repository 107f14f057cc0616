// InstalledServer: a temporary workspace whose installed server jar is the Java test server.
#pragma once

#include <sys/types.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "config.h"
#include "workspace.h"

namespace testing_support {

/// True when the test server jar was built (the server tests can run).
bool HaveTestServer();

/// A workspace set up as the wizard leaves it: config.json (initialised, the
/// given record), the test server as servers/<ServerJar> and servers/eula.txt.
/// Server processes started in it that still run when it dies are killed.
class InstalledServer {
 public:
  /// The record to save; ServerJar must be a plain file name.
  explicit InstalledServer(Config config = DefaultConfig());
  ~InstalledServer();
  InstalledServer(const InstalledServer&) = delete;
  InstalledServer& operator=(const InstalledServer&) = delete;

  /// An initialised paper 1.21.4 record with small heap settings.
  static Config DefaultConfig();

  const std::string& home() const { return dir_.path(); }
  const Config& config() const { return config_; }
  std::string serversDir() const { return dir_ / "servers"; }
  /// The environment that points hestrel at this workspace.
  std::map<std::string, std::optional<std::string>> env() const { return {{"HESTREL_HOME", home()}}; }

  /// Server processes started in this workspace (by the process-identifier
  /// lines of logs/console.log) that still run.
  std::vector<pid_t> RunningServers() const;
  /// True when the process runs and was started for this workspace.
  bool IsOurServer(pid_t pid) const;
  /// Kills every server of RunningServers() and waits until they are gone.
  void KillServers() const;

 private:
  TempDir dir_;
  Config config_;
};

}  // namespace testing_support
