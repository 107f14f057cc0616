#include "ui/app.h"

#include <csignal>
#include <string_view>

#include "base/output.h"
#include "base/version.h"
#include "server/save_hold.h"
#include "server/server_manager.h"
#include "ui/menu.h"
#include "ui/prompt.h"
#include "ui/wizard.h"
#include "ui/world_actions.h"
#include "workspace/config.h"
#include "workspace/workspace_trust.h"
#include "world/restore.h"

namespace {

void printBanner() {
  Printf(
      "\n  ┌─────────────────────────────────────┐\n"
      "  │   Hestrel v%s — 轻量开服工具      │\n"
      "  │   一条命令装好你的 Minecraft 服务器    │\n"
      "  └─────────────────────────────────────┘\n",
      kVersion);
}

}  // namespace

int RunApp(int argc, char** argv) {
  // A write to a closed pipe or a dead child is an error value, not a signal.
  std::signal(SIGPIPE, SIG_IGN);
  // A file grown past the size limit is an error to report, not our death.
  std::signal(SIGXFSZ, SIG_IGN);

  std::string_view cmd = argc > 1 ? argv[1] : "";
  // A backup from cron prints its result and nothing else.
  if (cmd != "backup") printBanner();
  // Whoever can write the workspace chooses the program that runs, so it is
  // checked before anything in it is read, and again once it surely exists.
  if (Status s = CheckWorkspaceTrust(); !s.ok()) fatal(s.message());
  Result<Config> loaded = LoadConfig();
  if (!loaded.ok()) fatal(loaded.message());
  Config& config = *loaded;
  if (Status s = config.EnsureDirs(); !s.ok()) fatal(s.message());
  if (Status s = CheckWorkspaceTrust(); !s.ok()) fatal(s.message());

  ServerManager& manager = ServerManager::Instance();
  if (cmd == "-v" || cmd == "version" || cmd == "--version") return 0;
  // A restore cut short is finished or undone before anything looks at the worlds.
  RecoverPendingRestore(config);
  if (cmd == "init") {
    RunWizard(config);
    return 0;
  }
  if (cmd == "backup") return backupCommand(config, std::vector<std::string>(argv + 2, argv + argc));
  if (cmd == "start" || cmd == "status")
    Print(CheckSavingLeftOff(RunFilesOf(RootDir()), config.ServersDir()));
  if (cmd == "start") {
    if (Status s = manager.Start(config); !s.ok()) fatal(s.message());
    Print("已在后台启动（Linux）。用 hestrel status 查看状态。\n");
    return 0;
  }
  if (cmd == "stop") {
    if (Status s = manager.Stop(config); !s.ok()) fatal(s.message());
    Print("已关闭。\n");
    return 0;
  }
  if (cmd == "status") {
    Print(manager.IsRunning() ? "服务器运行中\n" : "服务器未运行\n");
    return 0;
  }
  if (!config.Initialized) RunWizard(config);
  RunMenu(config);
  return 0;
}
