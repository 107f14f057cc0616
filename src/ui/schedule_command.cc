/*
 * Implements the schedule subcommand. RunScheduleCommand picks list, add, run or remove from the
 * first argument together with the argument count, and any other shape prints the usage text.
 * Schedules come from the workspace's schedules file and last runs from a separate file. `now` is
 * the time that next runs are counted from, and it is also passed to a manual run. Every error
 * goes through Fail, so it lands on standard error with status 1.
 */
#include "ui/schedule_command.h"

#include <algorithm>
#include <map>

#include "base/clock.h"
#include "base/output.h"
#include "base/text.h"
#include "ops/scheduled_task.h"
#include "schedule/schedule_store.h"
#include "server/console_command.h"
#include "server/server_manager.h"
#include "ui/terminal_reporter.h"
#include "workspace/config.h"

namespace {

// Printed through Fail when no verb matches, including when there are no arguments or the argument
// count is wrong.
constexpr const char* kUsage =
    "用法: hestrel schedule add 名称 '分 时 日 月 周' 动作 [参数...]\n"
    "      hestrel schedule list\n"
    "      hestrel schedule remove 名称\n"
    "      hestrel schedule run 名称\n"
    "动作: backup [--keep N]、restart|stop [--in 秒数] [--when-empty]、command 命令、verify；\n"
    "      都可加 --only-when online|empty";

// Returns 1 so that callers can write `return Fail(...)` as their exit status.
int Fail(const std::string& message) {
  PrintErr("错误: " + message + "\n");
  return 1;
}

// The format stops at minutes, so runs within the same minute print alike.
std::string When(std::time_t t) { return FormatLocalTime(t, "%Y-%m-%d %H:%M"); }

// An empty list prints a hint with an example and returns 0 without reading last runs. Otherwise
// each schedule gets a description line, a next-run line ("无" when NextRun finds none) and a
// last-run line. All of it is printed in one call.
int List(const std::string& root, std::time_t now) {
  Result<std::vector<Schedule>> schedules = LoadSchedules(SchedulesFile(root));
  if (!schedules.ok()) return Fail(schedules.message());
  if (schedules->empty()) {
    Print("  还没有计划任务。用 hestrel schedule add 添加，例如:\n"
          "    hestrel schedule add nightly '0 4 * * *' backup --keep 7\n");
    return 0;
  }
  // This result carries no error status, so list cannot fail on the last-runs file.
  std::map<std::string, LastRun> runs = LoadLastRuns(LastRunsFile(root));
  std::string out;
  for (const Schedule& s : *schedules) {
    std::optional<std::time_t> next = NextRun(s.expr, now);
    out += "  " + s.name + "  " + DescribeCron(s.expr) + "（" + s.cron + "）  " + DescribeAction(s) + "\n";
    out += "    下次运行: " + (next ? When(*next) : std::string("无")) + "\n";
    auto run = runs.find(s.name);
    if (run == runs.end()) {
      out += "    上次运行: 从未运行\n";
    } else {
      out += "    上次运行: " + When(run->second.at) + " " + OutcomeWord(run->second.outcome);
      // The reason follows a full-width colon, and only when it is non-empty.
      if (!run->second.reason.empty()) out += "：" + run->second.reason;
      out += "\n";
    }
  }
  Print(out);
  return 0;
}

// `schedule run NAME`: the run now, its steps shown, its outcome reported as
// a planned run's is.
int RunNow(const std::string& root, const std::string& name, std::time_t now) {
  Result<std::vector<Schedule>> schedules = LoadSchedules(SchedulesFile(root));
  if (!schedules.ok()) return Fail(schedules.message());
  // Takes the first schedule whose name matches exactly.
  auto it = std::find_if(schedules->begin(), schedules->end(), [&](const Schedule& s) { return s.name == name; });
  if (it == schedules->end()) return Fail("没有名为 " + EscapeControls(name) + " 的计划");
  // The config is loaded only once the name is found, so an unknown name fails before the config
  // is read.
  Result<Config> config = LoadConfig();
  if (!config.ok()) return Fail(config.message());
  Printf("运行计划 %s: %s\n", it->name.c_str(), DescribeAction(*it).c_str());
  TerminalReporter reporter;
  Alerts alerts(*config);
  TaskEnv env = ManagerTaskEnv(*config, ServerManager::Instance());
  // alerts and reporter are locals, and they stay alive until after RunScheduledTask and Drain
  // return.
  env.alerts = &alerts;
  env.reporter = &reporter;
  LastRun run = RunScheduledTask(*config, root, *it, now, env);
  // Waits up to 15 seconds so that queued alerts are sent before the process exits.
  alerts.Drain(std::chrono::seconds(15));
  std::string outcome = std::string("计划 ") + it->name + " " + OutcomeWord(run.outcome);
  if (!run.reason.empty()) outcome += "：" + run.reason;
  // Failed is reported on standard error. Any other outcome is printed on standard output, but
  // only Succeeded returns 0, so a skipped run exits with 1.
  if (run.outcome == RunOutcome::Failed) return Fail(outcome);
  Print(outcome + "\n");
  return run.outcome == RunOutcome::Succeeded ? 0 : 1;
}

}  // namespace

int RunScheduleCommand(const std::string& root, const std::vector<std::string>& args, std::time_t now) {
  std::string verb = args.empty() ? "" : args[0];
  if (verb == "list" && args.size() == 1) return List(root, now);
  if (verb == "add" && args.size() >= 3) {
    // args[1] is the name and args[2] the cron text, and the remaining arguments belong to the
    // action.
    Result<Schedule> s = ParseSchedule(args[1], args[2], std::vector<std::string>(args.begin() + 3, args.end()));
    if (!s.ok()) return Fail(s.message());
    // A command action is checked before saving, so a rejected command is never stored.
    if (s->action == ScheduleAction::Command)
      if (Status c = CheckCommand(s->command); !c.ok()) return Fail(c.message());
    if (Status st = AddSchedule(root, *s); !st.ok()) return Fail(st.message());
    std::optional<std::time_t> next = NextRun(s->expr, now);
    Printf("已添加计划 %s: %s，%s。下次运行: %s\n", s->name.c_str(), DescribeCron(s->expr).c_str(),
           DescribeAction(*s).c_str(), next ? When(*next).c_str() : "无");
    return 0;
  }
  // run and remove each need exactly one name after the verb.
  if (verb == "run" && args.size() == 2) return RunNow(root, args[1], now);
  if (verb == "remove" && args.size() == 2) {
    if (Status st = RemoveSchedule(root, args[1]); !st.ok()) return Fail(st.message());
    Printf("已删除计划 %s。\n", args[1].c_str());
    return 0;
  }
  return Fail(kUsage);
}
