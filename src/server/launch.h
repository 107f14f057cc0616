// Launch report: how a supervisor tells the run that started it whether the
// server was launched, over the report pipe (both ends are here).
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

#include "base/status.h"

/// "OK <pid>\n" for a launched server.
std::string EncodeLaunchOk(pid_t pid);
/// "ERR <message>" for a launch that failed.
std::string EncodeLaunchError(std::string_view message);

/// All that was read from the report pipe until its end: the server's id, or
/// the error "启动失败: <message>", or "启动失败: 后台进程意外退出" when the
/// supervisor ended without a report it could read.
Result<pid_t> DecodeLaunchReport(std::string_view report);
