/*
 * Every query reports that no server is running and has no lines or pid, and each start, command
 * or stop returns an error; Start first rejects an empty ServerJar with the setup-wizard message.
 */
#include "server_manager.h"

// Placeholder until the server process code lands.
ServerManager& ServerManager::Instance() {
  // Allocated on the first call, with thread-safe local static initialisation, and never deleted,
  // so no destructor runs at exit.
  static ServerManager* m = new ServerManager;
  return *m;
}
bool ServerManager::IsRunning() { return false; }
void ServerManager::logLine(std::string_view) {}
std::vector<std::string> ServerManager::recentLines(size_t) { return {}; }
LinesSince ServerManager::linesSince(size_t) { return {}; }
std::optional<pid_t> ServerManager::Pid() { return std::nullopt; }
Status ServerManager::Start(const Config& config) {
  if (config.ServerJar.empty()) return Status::Error("尚未安装服务端，请先运行开服向导");
  return Status::Error("not yet built");
}
Status ServerManager::SendCommand(std::string_view) { return Status::Error("服务器未在运行"); }
Status ServerManager::Stop(const Config&) { return Status::Error("服务器未在运行"); }
