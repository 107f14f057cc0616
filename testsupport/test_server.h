// The Java test server in a workspace: installing it, and making sure no
// server of a test outlives the test.
#pragma once

#include <chrono>
#include <functional>
#include <string>

#include "server/server_manager.h"
#include "workspace/config.h"

namespace testing_support {

/// How the installed test server behaves (testserver.conf) and is launched.
struct TestServerOptions {
  bool ignoreStop = false;
  int stopDelayMs = 0;
  std::string saveFile;     // written by the server when it stops
  int exitAfterMs = 0;      // exits by itself after this long
  int exitStatus = 3;       // with this status
  bool pingSilent = false;  // never answers a status ping
  int serverPort = 0;       // answers status pings here (server.properties), 0: not at all
  std::string commandLog;   // every console line received is appended here (servers dir)
  std::string javaPath = "java";
  bool writeEula = true;
  /// More testserver.conf lines ("autoSaveMs=20\n", "saveMode=fail\n", ...).
  std::string extraConf;
  bool crashRestart = false;  // config.json's crashRestart (the program's default is on)
};

/// A server that writes "saved.txt" when it stops.
inline TestServerOptions SavingServer() {
  TestServerOptions o;
  o.saveFile = "saved.txt";
  return o;
}

/// A server that ignores the "stop" command.
inline TestServerOptions IgnoringStopServer() {
  TestServerOptions o;
  o.ignoreStop = true;
  return o;
}

/// Copies the test server jar into root/servers as paper-1.21.4.jar, writes
/// eula.txt, testserver.conf and an initialised config.json (small heap
/// sizes), and returns the configuration.
Config InstallTestServer(const std::string& root, const TestServerOptions& options = {});

/// A TCP port on 127.0.0.1 that was free a moment ago.
int FreePort();

/// Kills the server and supervisor that root's record names, and waits until
/// the supervisor is gone. For the end of a test.
void KillWorkspaceServer(const std::string& root);

/// Polls pred every 20 ms until it holds or the time is up; its last answer.
bool WaitFor(const std::function<bool()>& pred, std::chrono::milliseconds timeout);

/// A fresh manager (kept for the life of the test process, as background
/// readers may use it) that starts the built hestrel as supervisor.
ServerManager& NewManager();

}  // namespace testing_support
