#include "server/exit_cause.h"

#include <string.h>
#include <sys/wait.h>

#include "base/text.h"
#include "server/console_line.h"

ProcessEnd ProcessEndOfWaitStatus(int status) {
  ProcessEnd end;
  if (WIFSIGNALED(status)) {
    end.signaled = true;
    end.signal = WTERMSIG(status);
  } else if (WIFEXITED(status)) {
    end.code = WEXITSTATUS(status);
  }
  return end;
}

bool IsStoppingLine(std::string_view line) {
  // The whole line up to the words must be the server's log prefix: "say"
  // and chat print them behind a name ("[Server] ...", "<Steve> ]: ...").
  std::string message = ServerMessage(line);
  return message == "Stopping the server" || message == "Stopping server";
}

bool IsStopCommand(std::string_view command) {
  while (!command.empty() && (command.front() == ' ' || command.front() == '\t')) command.remove_prefix(1);
  while (!command.empty() && (command.back() == ' ' || command.back() == '\t' || command.back() == '\r'))
    command.remove_suffix(1);
  if (command.starts_with('/')) command.remove_prefix(1);
  return command == "stop";
}

bool IsCrash(const ProcessEnd& end, const EndContext& context) {
  // The operator's stop wins, even over a hang the watch was already handling.
  if (context.stopAsked) return false;
  if (context.hung) return true;
  return end.signaled || end.code != 0 || !context.sawStopping;
}

std::string DescribeEnd(const ProcessEnd& end, const EndContext& context) {
  if (context.hung) return "无响应";
  if (!end.signaled) return "退出码 " + std::to_string(end.code);
  std::string text = "信号 " + std::to_string(end.signal);
  if (const char* abbrev = ::sigabbrev_np(end.signal)) text += std::string(" SIG") + abbrev;
  return text;
}
