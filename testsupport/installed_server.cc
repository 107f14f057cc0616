#include "installed_server.h"

#include <signal.h>

#include <chrono>
#include <regex>

#include "test_server.h"

namespace testing_support {

namespace {

// The state letter of /proc/<pid>/stat, or 0 when the process is gone.
char processState(pid_t pid) {
  std::optional<std::string> stat = ReadText("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return 0;
  size_t paren = stat->rfind(')');
  if (paren == std::string::npos || paren + 2 >= stat->size()) return 0;
  return (*stat)[paren + 2];
}

}  // namespace

InstalledServer::InstalledServer(const std::function<void(Config&)>& adjust)
    : InstalledServer(TestServerOptions{}, adjust) {}

InstalledServer::InstalledServer(const TestServerOptions& options, const std::function<void(Config&)>& adjust)
    : config_(InstallTestServer(dir_.path(), options)) {
  if (adjust) {
    adjust(config_);
    WriteText(dir_ / "config.json", EncodeConfig(config_));
  }
}

InstalledServer::~InstalledServer() {
  KillWorkspaceServer(home());
  // Servers of earlier starts that the record no longer names.
  std::vector<pid_t> pids = RunningServers();
  for (pid_t pid : pids) ::kill(pid, SIGKILL);
  for (pid_t pid : pids) WaitFor([&] { return !IsOurServer(pid); }, std::chrono::seconds(10));
}

bool InstalledServer::IsOurServer(pid_t pid) const {
  char state = processState(pid);
  if (state == 0 || state == 'Z' || state == 'X') return false;
  // Ours when it was started with this workspace as HESTREL_HOME (a fresh
  // temporary directory). The working directory would not do: the JVM
  // changes it for a moment while it starts.
  std::optional<std::string> environ = ReadText("/proc/" + std::to_string(pid) + "/environ");
  if (!environ) return false;
  std::string entry = "HESTREL_HOME=" + home();
  entry.push_back('\0');
  return environ->starts_with(entry) || environ->find('\0' + entry) != std::string::npos;
}

std::vector<pid_t> InstalledServer::RunningServers() const {
  std::vector<pid_t> pids;
  std::string log = ReadText(dir_ / "logs/console.log").value_or("");
  static const std::regex kPidLine(R"(\(PID (\d+)\))");
  for (auto it = std::sregex_iterator(log.begin(), log.end(), kPidLine); it != std::sregex_iterator(); ++it) {
    pid_t pid = static_cast<pid_t>(std::stol((*it)[1]));
    if (IsOurServer(pid)) pids.push_back(pid);
  }
  return pids;
}

}  // namespace testing_support
