// Main menu with its status line, status details and live console view.
#pragma once

#include "config.h"

/// Runs the menu loop until the operator leaves it.
void RunMenu(Config& config);
