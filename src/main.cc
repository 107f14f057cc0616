// hestrel: installs, configures, runs and backs up one Minecraft server.
#include "app.h"
#include "supervisor.h"

int main(int argc, char** argv) {
  // Started by Start as the server's supervisor: no banner, no menu.
  if (argc > 0 && IsSupervisorRole(argv[0])) RunSupervisor(argc, argv);
  return RunApp(argc, argv);
}
