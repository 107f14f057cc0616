// The program entry: banner, configuration, workspace, subcommand or menu.
#pragma once

/// Runs the program with its command line; returns the exit status.
int RunApp(int argc, char** argv);
