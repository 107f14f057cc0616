// Exit cause: telling a server that crashed from one that was meant to stop,
// by how its process ended and by what came before.
#pragma once

#include <string>
#include <string_view>

/// How the server's process ended, from its wait status.
struct ProcessEnd {
  bool signaled = false;
  int code = 0;    // exit status when not signaled
  int signal = 0;  // the signal that ended it when signaled
};

/// A wait status (waitpid/waitid) as a ProcessEnd.
ProcessEnd ProcessEndOfWaitStatus(int status);

/// What was known when the server ended.
struct EndContext {
  bool stopAsked = false;    // an operator's stop: through hestrel or "stop" typed in its console
  bool sawStopping = false;  // the server printed its own stopping line
  bool hung = false;         // the hang watch stopped it
};

/// True when the line is the server's own announcement that it shuts down
/// ("Stopping the server", "Stopping server"), alone or after nothing but its
/// log prefix (ServerMessage). A player's chat line or a "say" holding the
/// same words, whatever it puts before them, is not.
bool IsStoppingLine(std::string_view line);

/// True when the console command asks the server to stop ("stop", "/stop").
bool IsStopCommand(std::string_view command);

/// A crash is every end that was not wanted: a stop asked of it (it may even
/// have been killed after the grace period, or have hung first) is wanted,
/// and so is a clean exit (status 0) after the server's own stopping line; a
/// non-zero status, a signal (the out-of-memory killer's included), a silent
/// exit with status 0, or a stop made by the hang watch alone is a crash.
bool IsCrash(const ProcessEnd& end, const EndContext& context);

/// The end in words for the panel log: "退出码 1", "信号 9 SIGKILL", "无响应".
std::string DescribeEnd(const ProcessEnd& end, const EndContext& context);
