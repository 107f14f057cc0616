/*
 * Installs the test server jar and its settings into a workspace. It also gives tests helpers
 * around that server: a free port, polling, a manager bound to the built binary, and killing the
 * server and supervisor that a workspace record names.
 */
#include "test_server.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>

#include <filesystem>
#include <thread>

#include "base/fd.h"
#include "run_binary.h"
#include "server/server_link.h"
#include "server/server_manager.h"
#include "server/server_process.h"
#include "workspace.h"

namespace testing_support {

Config InstallTestServer(const std::string& root, const TestServerOptions& options) {
  Config c;
  c.Initialized = true;
  c.Core = "paper";
  c.MCVersion = "1.21.4";
  c.ServerJar = "paper-1.21.4.jar";
  c.MinMem = "16M";
  c.MaxMem = "64M";
  c.JavaPath = options.javaPath;
  c.EulaAccepted = true;
  // Tests of a server's end see that end; the restart tests turn this on.
  c.CrashRestart = options.crashRestart;
  std::string servers = root + "/servers";
  std::filesystem::create_directories(servers);
  std::filesystem::copy_file(HESTREL_TESTSERVER_JAR, servers + "/" + c.ServerJar,
                             std::filesystem::copy_options::overwrite_existing);
  if (options.writeEula) WriteText(servers + "/eula.txt", "eula=true\n");
  std::string conf;
  if (options.ignoreStop) conf += "ignoreStop=true\n";
  if (options.stopDelayMs) conf += "stopDelayMs=" + std::to_string(options.stopDelayMs) + "\n";
  if (!options.saveFile.empty()) conf += "saveFile=" + options.saveFile + "\n";
  if (options.exitAfterMs) conf += "exitAfterMs=" + std::to_string(options.exitAfterMs) + "\n";
  // 3 is the option's default, so the line is written only when a test picks another status.
  if (options.exitStatus != 3) conf += "exitStatus=" + std::to_string(options.exitStatus) + "\n";
  if (options.pingSilent) conf += "pingSilent=true\n";
  // A port of 0 leaves config.json's Port and server.properties untouched.
  if (options.serverPort) {
    c.Port = options.serverPort;
    WriteText(servers + "/server.properties",
              "server-port=" + std::to_string(options.serverPort) + "\nmotd=Test §aserver\nmax-players=7\n");
  }
  if (!options.commandLog.empty()) conf += "commandLog=" + options.commandLog + "\n";
  conf += options.extraConf;
  WriteText(servers + "/testserver.conf", conf);
  WriteText(root + "/config.json", EncodeConfig(c));
  return c;
}

int FreePort() {
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Binding port 0 lets the kernel pick a port. The socket closes on return, so another process
  // may take the port before the test does; a failed bind gives 0.
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return 0;
  socklen_t len = sizeof a;
  ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&a), &len);
  return ntohs(a.sin_port);
}

void KillWorkspaceServer(const std::string& root) {
  RunFiles files = RunFilesOf(root);
  if (std::optional<ServerRecord> r = ReadRecord(files)) {
    // Each handle is opened with the recorded start as well as the process number, and is
    // signalled only when valid.
    if (UniqueFd fd = OpenProcessIfSame(r->pid, r->start); fd.valid()) PidfdSignal(fd.get(), SIGKILL);
    if (UniqueFd fd = OpenProcessIfSame(r->supervisor, r->supervisorStart); fd.valid())
      PidfdSignal(fd.get(), SIGKILL);
  }
  WaitFor([&] { return !SupervisorAlive(files); }, std::chrono::seconds(10));
}

bool WaitFor(const std::function<bool()>& pred, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // One last check after the deadline, so a condition met during the final sleep still counts.
  return pred();
}

ServerManager& NewManager() {
  // Managers are never freed, so returned references stay valid until the process ends.
  static auto* kept = new std::vector<ServerManager*>;
  kept->push_back(new ServerManager);
  kept->back()->SetSupervisorProgram(HestrelBinary());
  return *kept->back();
}

}  // namespace testing_support
