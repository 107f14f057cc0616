// Schedule: one recurring task of the operator's (a name, a cron expression,
// an action with its options, a condition), read from the words of
// `hestrel schedule add` and checked before anything is saved.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/status.h"
#include "schedule/cron.h"

enum class ScheduleAction { Backup, Restart, Stop, Command, Verify };
/// `--only-when`: a run whose condition does not hold is skipped.
enum class RunCondition { Always, Online, Empty };

struct Schedule {
  std::string name;
  std::string cron;  // as typed, blanks between the fields made single spaces
  CronExpr expr;
  ScheduleAction action = ScheduleAction::Backup;
  std::optional<int64_t> keep;  // backup --keep N; unset: the workspace's backupKeep
  int64_t inSeconds = 0;        // restart, stop --in SECONDS (a countdown for the players)
  bool whenEmpty = false;       // restart, stop --when-empty
  std::string command;          // command: one console line
  RunCondition onlyWhen = RunCondition::Always;

  bool operator==(const Schedule&) const = default;
};

/// The longest countdown a scheduled stop or restart may ask for.
inline constexpr int64_t kMaxScheduleCountdown = 3600;
/// The longest schedule name.
inline constexpr size_t kMaxScheduleNameLength = 40;

/// A name is 1 to 40 ASCII letters, digits, '-' and '_' (it appears in log
/// lines and on command lines).
Status CheckScheduleName(std::string_view name);

/// The schedule from `hestrel schedule add NAME CRON ACTION [ARGS...]`: args
/// are the words from ACTION on. `--only-when online|empty` may come anywhere
/// after the action (for `command`, before or after the command's words;
/// `--` ends the options). Errors are Chinese and say what is wrong.
Result<Schedule> ParseSchedule(std::string_view name, std::string_view cron, const std::vector<std::string>& args);

/// Checks a schedule as a whole (name, expression, action's options), as read
/// from the schedule file; the error names the first problem.
Status CheckSchedule(const Schedule& schedule);

/// The action's keyword in the file and on the command line: "backup", ...
const char* ActionKeyword(ScheduleAction action);
std::optional<ScheduleAction> ActionFromKeyword(std::string_view word);
const char* ConditionKeyword(RunCondition condition);  // "", "online", "empty"

/// The action in Chinese words: "备份（保留 7 份）", "重启（倒计时 300 秒）",
/// "执行命令: say hi", "校验最新备份"; with its condition ("，仅在有玩家在线时").
std::string DescribeAction(const Schedule& schedule);
