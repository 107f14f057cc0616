#include "installed_server.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <filesystem>
#include <regex>
#include <thread>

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

bool HaveTestServer() {
#ifdef HESTREL_TESTSERVER_JAR
  return true;
#else
  return false;
#endif
}

Config InstalledServer::DefaultConfig() {
  Config c;
  c.Initialized = true;
  c.Core = "paper";
  c.MCVersion = "1.21.4";
  c.ServerJar = "paper-1.21.4.jar";
  c.MinMem = "32M";
  c.MaxMem = "64M";
  c.EulaAccepted = true;
  c.EulaAcceptedAt = "2026-01-01T00:00:00Z";
  return c;
}

InstalledServer::InstalledServer(Config config) : config_(std::move(config)) {
  WriteText(dir_ / "config.json", EncodeConfig(config_));
  WriteText(dir_ / "servers/eula.txt", "eula=true\n");
#ifdef HESTREL_TESTSERVER_JAR
  std::error_code ec;
  std::filesystem::copy_file(HESTREL_TESTSERVER_JAR, dir_ / ("servers/" + config_.ServerJar), ec);
  if (ec) ADD_FAILURE() << "cannot copy the test server: " << ec.message();
#endif
}

InstalledServer::~InstalledServer() { KillServers(); }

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

void InstalledServer::KillServers() const {
  std::vector<pid_t> pids = RunningServers();
  for (pid_t pid : pids) ::kill(pid, SIGKILL);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  for (pid_t pid : pids) {
    while (IsOurServer(pid) && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

}  // namespace testing_support
