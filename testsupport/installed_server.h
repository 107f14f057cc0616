// InstalledServer: a temporary workspace whose installed server jar is the Java test server.
#pragma once

#include <sys/types.h>

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "test_server.h"
#include "workspace.h"
#include "workspace/config.h"

namespace testing_support {

/// A workspace set up as the wizard leaves it, with the test server as its
/// jar (InstallTestServer). Whatever server or supervisor was started in it
/// and still runs when the object dies is killed.
class InstalledServer {
 public:
  /// `adjust` may change the saved record (config.json is written again).
  explicit InstalledServer(const std::function<void(Config&)>& adjust = {});
  /// The test server behaves as the options say.
  explicit InstalledServer(const TestServerOptions& options, const std::function<void(Config&)>& adjust = {});
  ~InstalledServer();
  InstalledServer(const InstalledServer&) = delete;
  InstalledServer& operator=(const InstalledServer&) = delete;

  const std::string& home() const { return dir_.path(); }
  const Config& config() const { return config_; }

  /// Server processes started in this workspace (by the process-identifier
  /// lines of logs/console.log) that still run.
  std::vector<pid_t> RunningServers() const;
  /// True when the process runs and was started for this workspace.
  bool IsOurServer(pid_t pid) const;

 private:
  TempDir dir_;
  Config config_;
};

}  // namespace testing_support
