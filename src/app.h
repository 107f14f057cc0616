// The program entry: banner, configuration, workspace, subcommand or menu.
#pragma once

/// The program version shown in the banner and by the menu.
inline constexpr const char kVersion[] = "0.1.0";

/// Runs the program with its command line; returns the exit status.
int RunApp(int argc, char** argv);
