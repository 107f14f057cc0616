// Panel log: logs/panel.log, one time-stamped line per event of the system.
#pragma once

#include "workspace/config.h"

/// Appends "[YYYY-MM-DD HH:MM:SS] message\n" with one write; failures are
/// silently ignored. Safe to call from any thread and any process at once.
void PanelLog(const Config& config, const char* format, ...) __attribute__((format(printf, 2, 3)));

/// Prints the last 30 lines of the panel log (menu entry 10).
void showPanelLog(const Config& config);
