// hestrel: installs, configures, runs and backs up one Minecraft server.
#include "ops/scheduled_task.h"
#include "server/supervisor.h"
#include "ui/app.h"

int main(int argc, char** argv) {
  // A supervisor carries out the workspace's schedules with the program's actions.
  SetScheduledRunner(RunScheduleInSupervisor);
  // Started by Start as the server's supervisor: no banner, no menu.
  if (argc > 0 && IsSupervisorRole(argv[0])) RunSupervisor(argc, argv);
  return RunApp(argc, argv);
}
