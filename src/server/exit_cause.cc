#include "server/exit_cause.h"

#include <string.h>
#include <sys/wait.h>

#include "base/text.h"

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
  while (!line.empty() && (line.back() == ' ' || line.back() == '\r')) line.remove_suffix(1);
  for (std::string_view words :
       {std::string_view("Stopping the server"), std::string_view("Stopping server")}) {
    if (line.size() < words.size() || line.substr(line.size() - words.size()) != words) continue;
    std::string_view before = line.substr(0, line.size() - words.size());
    // Nothing before it, or the end of the log prefix ("[12:00:00 INFO]: ");
    // what "say" and chat print ("[Steve] ...", "<Steve> ...") ends otherwise.
    if (before.empty() || before.ends_with("]: ")) return true;
  }
  return false;
}

bool IsStopCommand(std::string_view command) {
  while (!command.empty() && (command.front() == ' ' || command.front() == '\t')) command.remove_prefix(1);
  while (!command.empty() && (command.back() == ' ' || command.back() == '\t' || command.back() == '\r'))
    command.remove_suffix(1);
  if (command.starts_with('/')) command.remove_prefix(1);
  return command == "stop";
}

bool IsCrash(const ProcessEnd& end, const EndContext& context) {
  if (context.hung) return true;
  if (context.stopAsked) return false;
  return end.signaled || end.code != 0 || !context.sawStopping;
}

std::string DescribeEnd(const ProcessEnd& end, const EndContext& context) {
  if (context.hung) return "无响应";
  if (!end.signaled) return "退出码 " + std::to_string(end.code);
  std::string text = "信号 " + std::to_string(end.signal);
  if (const char* abbrev = ::sigabbrev_np(end.signal)) text += std::string(" SIG") + abbrev;
  return text;
}
