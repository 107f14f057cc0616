// Supervisor: the background process that owns the workspace's server. It
// launches Java, holds its standard input, reads its output into the console
// log and a window of recent lines, collects its exit and serves every run
// of the program over the socket in <workspace>/run.
#pragma once

#include <chrono>
#include <ctime>
#include <functional>
#include <string>
#include <vector>

#include "alerts/alerts.h"
#include "base/fd.h"
#include "base/status.h"
#include "schedule/schedule.h"

/// The environment variable that starts the program as a supervisor.
inline constexpr const char kSupervisorRoleVariable[] = "HESTREL_SUPERVISOR";

/// The argv[0] a supervisor is started with.
inline constexpr const char kSupervisorArg0[] = "hestrel-supervisor";

/// True when this process was started as a supervisor: both the environment
/// variable and argv[0] say so, which no command line of the operator does.
bool IsSupervisorRole(const char* arg0);

/// The supervisor's times (tests shorten them).
struct SupervisorTiming {
  std::chrono::milliseconds hangInterval{30000};  // between status pings of the hang watch
  std::chrono::milliseconds hangLimit{120000};    // without an answer = hung
  // A first run that ends this soon, before its Done line, never came up.
  std::chrono::milliseconds startWindow{5000};
  // A run started again after a crash has recovered once it has run this
  // long after its Done line (a server that crashes soon after each start
  // has not).
  std::chrono::milliseconds recoveryWindow{60000};
};

/// What a run hands to the supervisor it starts.
struct SupervisorRequest {
  std::string root;           // absolute workspace root
  std::string core, version;  // for the START event
  std::string program;        // the launch command
  std::vector<std::string> args;
  std::string dir;
  SupervisorTiming timing;
};

/// The command line of a supervisor (after the program name).
std::vector<std::string> EncodeSupervisorArgs(const SupervisorRequest& request);

/// The descriptor a supervisor inherits: the pipe on which it reports the
/// launch ("OK <pid>" or "ERR <message>"). It writes the console log itself.
inline constexpr int kSupervisorReportFd = 3;

/// Carries out one run of a schedule planned for `at` and makes its outcome
/// known; called on the supervisor's task thread, one run at a time, with
/// the supervisor's alerts. The program's actions live above the server's
/// area, so the program hands it in (SetScheduledRunner) before it becomes a
/// supervisor; without one, schedules do not fire.
using ScheduledRunner = std::function<void(const Schedule& schedule, std::time_t at, Alerts& alerts)>;
void SetScheduledRunner(ScheduledRunner runner);

/// The environment variable of a file holding the wall-clock time (seconds
/// since the epoch) that the supervisor's schedules go by, looked at every
/// 100 ms: a hook for tests, which drive the schedules' clock.
inline constexpr const char kScheduleClockVariable[] = "HESTREL_SCHEDULE_CLOCK";

/// The supervisor's main: detaches, launches the server, serves until the
/// server has exited. Never returns.
[[noreturn]] void RunSupervisor(int argc, char** argv);

/// The supervisor role in this process, without detaching (`hestrel run`,
/// the main process of a service): launches the server, serves until it has
/// ended for good, and returns. The start lock is let go once the server
/// runs. SIGINT, SIGTERM and SIGHUP call `stop` once, on a thread of its
/// own; the return follows when the server has ended: an error when it
/// crashed and was not started again.
Status ServeInForeground(const SupervisorRequest& request, UniqueFd startLock, std::function<void()> stop);
