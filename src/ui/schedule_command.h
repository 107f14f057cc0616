// `hestrel schedule add|list|remove|run`: the operator's schedules from the shell.
#pragma once

#include <ctime>
#include <string>
#include <vector>

/// Runs `hestrel schedule <args...>` on the workspace at root; prints in
/// Chinese and returns the exit status (errors as "错误: ..." on standard
/// error, status 1). `now` is when the list's next runs are counted from.
int RunScheduleCommand(const std::string& root, const std::vector<std::string>& args, std::time_t now);
