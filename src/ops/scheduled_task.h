// A scheduled task's run: its condition checked, its action carried out by
// the actions every front end uses (backup, the countdown's stop and
// restart, send, verify), and its outcome made known: the schedule's last
// run (run/schedule-runs), a TASK line in the panel log and, for a failure,
// a "task-failed" alert. The supervisor's task thread and `hestrel schedule
// run` both call it.
#pragma once

#include <chrono>
#include <ctime>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "alerts/alerts.h"
#include "base/reporter.h"
#include "base/status.h"
#include "schedule/schedule.h"
#include "schedule/schedule_store.h"
#include "server/server_control.h"
#include "server/server_manager.h"
#include "workspace/config.h"

/// How long `--when-empty` waits for the last player to leave, unless told.
inline constexpr std::chrono::seconds kWhenEmptyDefaultWait{600};
/// How often it asks the server how many players are online.
inline constexpr std::chrono::seconds kWhenEmptyLookInterval{15};

/// What a run reaches the server and the world through.
struct TaskEnv {
  ServerControl& server;
  /// A countdown request to the server's supervisor: "stop <seconds>",
  /// "restart <seconds>", or "stop now" / "restart now" at once.
  std::function<Status(std::string_view)> countdown;
  /// Players online: 0 when the server does not run; nullopt when it runs
  /// and does not answer the status ping.
  std::function<std::optional<int>()> players;
  std::function<std::time_t()> now = [] { return std::time(nullptr); };
  std::function<void(std::chrono::seconds)> sleep;  // empty: a real sleep
  Alerts* alerts = nullptr;                          // null: no alert
  Reporter* reporter = nullptr;                      // the steps of a run asked for by hand
};

/// Players online on the workspace's server, by its status ping.
std::optional<int> PlayersOnline(const Config& config, ServerControl& server);

/// Waits until no player is online (`players` says 0), asking every
/// kWhenEmptyLookInterval, for at most `max`. True when the server emptied.
bool WaitUntilEmpty(const std::function<std::optional<int>()>& players, std::chrono::seconds max,
                    const std::function<std::time_t()>& now,
                    const std::function<void(std::chrono::seconds)>& sleep);

/// Carries out one run of the schedule in the workspace at `root` planned
/// for `at` and makes its outcome known (see above). A stop or restart with
/// --in has succeeded once its countdown has begun.
LastRun RunScheduledTask(const Config& config, const std::string& root, const Schedule& schedule,
                         std::time_t at, TaskEnv& env);

/// The environment of a run that reaches the server through the manager
/// (its supervisor's socket), as every run of the program does.
TaskEnv ManagerTaskEnv(const Config& config, ServerManager& manager);

/// Carries out one run in the supervisor's process (SetScheduledRunner):
/// config.json as it is now, the supervisor's alerts.
void RunScheduleInSupervisor(const Schedule& schedule, std::time_t at, Alerts& alerts);
