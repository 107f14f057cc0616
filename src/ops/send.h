// Sending a command to the server's console: one line, checked by the one
// rule (FindCommandFault, counted as the server counts: UTF-16 units) before
// anything is sent, whichever front end sends it.
#pragma once

#include <string>
#include <string_view>

#include "base/status.h"
#include "server/server_control.h"

/// Sends `line` to the running server's console. A line that may not be sent
/// is refused before the server is asked, in the console's words
/// (CheckCommand: "命令过长（N 个字符），服务器一行最多接受 32767 个字符；未发送").
Status SendConsoleCommand(ServerControl& server, std::string_view line);

/// Why the web panel's command box may not send `line`, in its words
/// ("命令为空", "命令不能包含换行或 NUL 字符", "命令不是有效的 UTF-8 文本",
/// "命令过长（最多 32767 个字符）"); "" when it may. The same rule as
/// SendConsoleCommand, which the page then calls.
std::string CommandRefusal(std::string_view line);
