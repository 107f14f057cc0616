/*
 * Runs one scheduled task with no operator present. It checks the player condition, then
 * dispatches to backup, verify, a console command, or stop and restart. It records the outcome
 * with ReportRun and raises a task-failed alert when the run fails. The server, the clock,
 * sleeping, the player count and alerts all come through TaskEnv, so callers can pass fakes.
 * ManagerTaskEnv and RunScheduleInSupervisor build that TaskEnv from the real ServerManager.
 */
#include "ops/scheduled_task.h"

#include <filesystem>
#include <thread>

#include "ops/backup.h"
#include "ops/offsite.h"
#include "ops/restore.h"
#include "ops/send.h"
#include "ops/verify.h"
#include "server/hang_watcher.h"
#include "server/status_ping.h"
#include "world/retention.h"

namespace {

// Answers yes to the backup's question: nobody is there to ask.
class TaskReporter : public Reporter {
 public:
  explicit TaskReporter(Reporter* shown) : shown_(shown) {}
  void Step(std::string_view text, int depth) override {
    if (shown_) shown_->Step(text, depth);
  }
  void Note(std::string_view text) override {
    if (shown_) shown_->Note(text);
  }
  // Every confirmation is accepted, so a backup of a running server proceeds without a question.
  bool Confirm(std::string_view, bool) override { return true; }

 private:
  Reporter* shown_;
};

// Why the run's condition does not hold; "" when it does.
std::string ConditionFails(const Schedule& s, TaskEnv& env) {
  if (s.onlyWhen == RunCondition::Always) return "";
  // Any condition other than Always needs a player count; when the server gives none, the run is
  // skipped rather than guessed.
  std::optional<int> players = env.players();
  if (!players) return "服务器未回应状态查询，无法确认在线玩家";
  if (s.onlyWhen == RunCondition::Online && *players == 0) return "没有玩家在线";
  // For Empty with, for example, 3 players online, the reason reads "3 名玩家在线".
  if (s.onlyWhen == RunCondition::Empty && *players > 0) return std::to_string(*players) + " 名玩家在线";
  return "";
}

Status Backup(const Config& config, const Schedule& s, TaskEnv& env, TaskReporter& reporter) {
  Result<std::optional<BackupMade>> made =
      ::Backup(config, env.server, reporter,
               {.now = env.now(), .keep = s.keep.value_or(config.BackupKeep), .ages = TiersOf(config)});
  if (!made.ok()) return made.status();
  if (env.alerts)
    if (std::optional<AlertNotice> ok = BackupAlert(made)) env.alerts->Notify(*ok);
  // A failed prune is only noted: the backup itself was made, so the task still succeeds.
  if (!(*made)->pruneError.empty()) reporter.Note("注意: 删除旧备份失败: " + (*made)->pruneError);
  // The save hold is over: the push only reads the finished backup. Its
  // failure is the push's own (panel log, offsite-failed), not the task's.
  if (config.OffsiteAutoPush) {
    Result<PushResult> pushed = PushBackup(config, (*made)->name, reporter);
    if (!pushed.ok()) reporter.Note("注意: " + pushed.message());
  }
  return {};
}

Status Verify(const Config& config, TaskReporter& reporter) {
  std::error_code ec;
  // A missing folder gives the same error as an empty one; an error while checking existence falls
  // through to ListBackups, which reports it.
  if (!std::filesystem::exists(config.BackupsDir(), ec) && !ec) return Status::Error("没有可校验的备份");
  // Manifests are not read here; VerifyBackup checks the newest one against its own.
  Result<std::vector<BackupListing>> backups = ListBackups(config, false);
  if (!backups.ok()) return backups.status();
  if (backups->empty()) return Status::Error("没有可校验的备份");
  const std::string& newest = backups->front().name;
  Result<VerifyReport> report = VerifyBackup(config, newest, reporter);
  if (!report.ok()) return Status::Wrap("校验 " + newest, report.status());
  if (!report->problems.empty())
    return Status::Error("备份 " + newest + " 有 " + std::to_string(report->problems.size()) + " 个文件与清单不符");
  return {};
}

Status StopOrRestart(const Schedule& s, TaskEnv& env) {
  if (!env.server.IsRunning()) return Status::Error("服务器未在运行");
  std::string kind = s.action == ScheduleAction::Restart ? "restart" : "stop";
  // Waits up to kWhenEmptyDefaultWait for the server to empty; the countdown follows whether or
  // not it emptied.
  if (s.whenEmpty) WaitUntilEmpty(env.players, kWhenEmptyDefaultWait, env.now, env.sleep);
  // Builds requests such as "restart 60", or "stop now" when inSeconds is 0 or less.
  return env.countdown(kind + " " + (s.inSeconds > 0 ? std::to_string(s.inSeconds) : std::string("now")));
}

}  // namespace

std::optional<int> PlayersOnline(const Config& config, ServerControl& server) {
  // A stopped server counts as zero players, so an Empty condition holds and Online does not.
  if (!server.IsRunning()) return 0;
  // Asks for the server's status on its configured port on the local host, within 1.5 seconds; a
  // failed ping gives nullopt.
  Result<StatusPingReply> ping =
      StatusPing("127.0.0.1", ConfiguredServerPort(config), std::chrono::milliseconds(1500));
  if (!ping.ok()) return std::nullopt;
  return ping->online;
}

bool WaitUntilEmpty(const std::function<std::optional<int>()>& players, std::chrono::seconds max,
                    const std::function<std::time_t()>& now,
                    const std::function<void(std::chrono::seconds)>& sleep) {
  std::time_t until = now() + max.count();
  for (;;) {
    // An unknown count (nullopt) is not equal to 0, so it keeps the wait going.
    if (players() == 0) return true;
    std::time_t left = until - now();
    if (left <= 0) return false;
    // Each pause is the look interval or the time left, whichever is less, so the wait ends close
    // to max.
    std::chrono::seconds pause = std::min(kWhenEmptyLookInterval, std::chrono::seconds(left));
    if (sleep)
      sleep(pause);
    else
      std::this_thread::sleep_for(pause);
  }
}

LastRun RunScheduledTask(const Config& config, const std::string& root, const Schedule& s, std::time_t at,
                         TaskEnv& env) {
  LastRun run{.at = at};
  TaskReporter reporter(env.reporter);
  // A skipped run is still reported but never raises the failure alert.
  if (std::string fails = ConditionFails(s, env); !fails.empty()) {
    run.outcome = RunOutcome::Skipped;
    run.reason = fails;
  } else {
    Status done;
    switch (s.action) {
      case ScheduleAction::Backup: done = Backup(config, s, env, reporter); break;
      case ScheduleAction::Verify: done = Verify(config, reporter); break;
      case ScheduleAction::Command: done = SendConsoleCommand(env.server, s.command); break;
      case ScheduleAction::Restart:
      // Stop and Restart share one path; the kind only changes the countdown request.
      case ScheduleAction::Stop: done = StopOrRestart(s, env); break;
    }
    run.outcome = done.ok() ? RunOutcome::Succeeded : RunOutcome::Failed;
    run.reason = done.ok() ? "" : done.message();
  }
  ReportRun(config, root, s, run);
  if (run.outcome == RunOutcome::Failed && env.alerts)
    env.alerts->Notify({AlertEvent::TaskFailed, s.name, DescribeAction(s) + " 失败: " + run.reason});
  return run;
}

TaskEnv ManagerTaskEnv(const Config& config, ServerManager& manager) {
  return TaskEnv{.server = manager,
                 .countdown = [&manager](std::string_view request) { return manager.Countdown(request); },
                 .players = [&config, &manager] { return PlayersOnline(config, manager); }};
}

void RunScheduleInSupervisor(const Schedule& schedule, std::time_t at, Alerts& alerts) {
  Result<Config> loaded = LoadConfig();
  // A config that fails to load falls back to defaults, so the task still runs and its outcome is
  // still reported.
  Config config = loaded.ok() ? *loaded : Config{};
  TaskEnv env = ManagerTaskEnv(config, ServerManager::Instance());
  env.alerts = &alerts;
  RunScheduledTask(config, RootDir(), schedule, at, env);
}
