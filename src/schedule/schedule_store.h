// The schedule file: schedules.json beside config.json, written only by the
// operator's commands (add, remove), and the record of each schedule's last
// run in run/, written by whoever runs them.
#pragma once

#include <ctime>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/status.h"
#include "schedule/schedule.h"
#include "workspace/config.h"

/// <root>/schedules.json.
std::string SchedulesFile(const std::string& root);

/// The schedules in the file, in their order. A missing file is no schedules
/// (a workspace from before schedules); a file that cannot be read or holds
/// anything wrong is an error that names the file and the schedule.
Result<std::vector<Schedule>> LoadSchedules(const std::string& path);

/// The schedules in the file's text; every one is checked as `schedule add`
/// checks it, names included.
Result<std::vector<Schedule>> DecodeSchedules(std::string_view content);
/// The file's text: {"schedules": [{"name": ..., "cron": ..., "action": ...}, ...]}.
std::string EncodeSchedules(const std::vector<Schedule>& schedules);

/// Adds the schedule to the workspace's file (created with mode 0600 and
/// replaced whole and safely, as config.json is). Refused, with nothing
/// written, when the name is taken or the file is broken. Adds and removes of
/// several runs at once take turns (a lock in run/).
Status AddSchedule(const std::string& root, const Schedule& schedule);
/// Removes the named schedule, and its last-run record.
Status RemoveSchedule(const std::string& root, std::string_view name);

enum class RunOutcome { Succeeded, Failed, Skipped, Missed };

/// How a schedule's last run went.
struct LastRun {
  std::time_t at = 0;
  RunOutcome outcome = RunOutcome::Succeeded;
  std::string reason;  // one line; empty for a success
  bool operator==(const LastRun&) const = default;
};

/// <root>/run/schedule-runs: one "name=<time> <outcome> <reason>" line per schedule.
std::string LastRunsFile(const std::string& root);
/// The records in the file; a missing or damaged file or line reads as no
/// record (it is only a report, and the next run writes it again).
std::map<std::string, LastRun> LoadLastRuns(const std::string& path);
/// Records a schedule's last run (the file replaced whole, mode 0600).
Status RecordLastRun(const std::string& root, const std::string& name, const LastRun& run);

/// Makes a run's outcome known: records it as the schedule's last run and
/// writes its line to the panel log ("TASK   nightly backup 成功",
/// "TASK   nightly backup 跳过：没有玩家在线"). The reason is made one line.
void ReportRun(const Config& config, const std::string& root, const Schedule& schedule, LastRun run);
/// The panel log's line of a run.
std::string TaskLogLine(const Schedule& schedule, const LastRun& run);

/// <root>/run/schedule-checked: up to which moment the planned runs have been
/// dealt with (run, skipped or reported missed), so that a supervisor that
/// follows another never runs a planned moment twice.
std::optional<std::time_t> ReadSchedulesChecked(const std::string& root);
Status WriteSchedulesChecked(const std::string& root, std::time_t checked);

/// "成功", "失败", "跳过", "错过".
const char* OutcomeWord(RunOutcome outcome);
