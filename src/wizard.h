// Setup wizard: the five steps that install and configure the server.
#pragma once

#include "config.h"

/// Runs the setup on the run's Config; returns only after a complete, saved
/// setup, otherwise ends the program itself.
void RunWizard(Config& config);
