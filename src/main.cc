// hestrel: installs, configures, runs and backs up one Minecraft server.
#include "app.h"

int main(int argc, char** argv) { return RunApp(argc, argv); }
