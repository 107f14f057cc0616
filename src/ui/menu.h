// Main menu with its status line, status details and live console view.
#pragma once

#include "workspace/config.h"

/// Runs the menu loop until the operator leaves it (entry 0). End of input
/// at a prompt ends the program instead; a running server is left running.
void RunMenu(Config& config);

/// Starts the server with the operator's messages (entries 1 and 3).
void startAction(const Config& config);

/// Prints the one-line status that opens every pass of the menu.
void printStatus(const Config& config);

/// Prints the status details of a running server (entry 4).
void showStatus(const Config& config);

/// The live console view (entry 5): the last 20 lines, then new lines as they
/// arrive; typed lines go to the server as commands, an empty one returns.
void followConsole(const Config& config);
