// Panel log: logs/panel.log, one time-stamped line per event of the system.
#pragma once

#include "workspace/config.h"

/// Appends "[YYYY-MM-DD HH:MM:SS] message\n" with one write; failures are
/// silently ignored. Safe to call from any thread and any process at once:
/// the file is rotated as console.log is (logMaxMiB, logKeep; a new day),
/// every process's lines under one lock (logs/.panel.log.lock), so that none
/// is lost or written into a file another process has moved away.
void PanelLog(const Config& config, const char* format, ...) __attribute__((format(printf, 2, 3)));

/// Prints the last 30 lines of the panel log (menu entry 10).
void showPanelLog(const Config& config);
