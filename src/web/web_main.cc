// hestrel-web: the web panel's program. `hestrel web` runs it, so that the
// TLS and hashing libraries load only for the panel, never for the menu or
// the other subcommands.
#include <csignal>

#include "base/output.h"
#include "ops/scheduled_task.h"
#include "server/supervisor.h"
#include "web/panel.h"
#include "workspace/config.h"
#include "workspace/workspace_trust.h"

int main(int argc, char** argv) {
  // A server started from the panel gets this program as its supervisor,
  // which carries out the workspace's schedules.
  SetScheduledRunner(RunScheduleInSupervisor);
  if (argc > 0 && IsSupervisorRole(argv[0])) RunSupervisor(argc, argv);
  std::signal(SIGPIPE, SIG_IGN);
  // The checks of every run of hestrel, again: the workspace may have
  // changed since `hestrel web` looked at it.
  if (Status s = CheckWorkspaceTrust(); !s.ok()) {
    PrintErr("错误: " + s.message() + "\n");
    return 1;
  }
  Result<Config> config = LoadConfig();
  if (!config.ok()) {
    PrintErr("错误: " + config.message() + "\n");
    return 1;
  }
  if (Status s = config->EnsureDirs(); !s.ok()) {
    PrintErr("错误: " + s.message() + "\n");
    return 1;
  }
  return RunWebCommand(*config, argc, argv);
}
