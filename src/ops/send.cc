/*
 * A console line goes through one rule whichever front end sends it: SendConsoleCommand refuses
 * through CheckCommand before the server sees the line, and CommandRefusal gives the panel's
 * shorter wording.
 */
#include "ops/send.h"

#include "server/console_command.h"

Status SendConsoleCommand(ServerControl& server, std::string_view line) {
  if (Status s = CheckCommand(line); !s.ok()) return s;
  return server.SendCommand(line);
}

std::string CommandRefusal(std::string_view line) {
  switch (FindCommandFault(line)) {
    case CommandFault::kNone:
      return "";
    case CommandFault::kEmpty:
      return "命令为空";
    case CommandFault::kLineBreak:
      return "命令不能包含换行或 NUL 字符";
    case CommandFault::kNotUtf8:
      return "命令不是有效的 UTF-8 文本";
    case CommandFault::kTooLong:
      break;
  }
  // kTooLong breaks out to this return, the one message that embeds kMaxCommandLength.
  return "命令过长（最多 " + std::to_string(kMaxCommandLength) + " 个字符）";
}
