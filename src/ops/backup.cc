/*
 * Runs the backup action and the standalone prune. Backup validates the config, takes the worlds'
 * lock for the whole run, and pauses a running server's saving only after the operator agrees. It
 * then copies the worlds and prunes by age tiers or by count. A prune failure is reported in the
 * result and never fails the backup. PruneBackups takes the same lock and either returns the plan
 * (dry run) or carries it out.
 */
#include "ops/backup.h"

#include <algorithm>
#include <chrono>

#include "base/clock.h"
#include "base/fd.h"
#include "base/text.h"
#include "server/save_hold.h"
#include "workspace/run_files.h"
#include "world/backup.h"
#include "world/restore.h"

namespace {

// Renders the prune's reference time in the same YYYYMMDD-HHMMSS shape as the backup stamps.
constexpr char kStampFormat[] = "%Y%m%d-%H%M%S";

// A running server's saving paused and flushed before the copy, back on after it.
void pauseSavingAround(BackupOptions* options, const Config& config, ServerControl& server, Reporter& reporter,
                       SaveHold* hold) {
  // The lambdas capture config, server and reporter by reference and hold through a raw pointer,
  // so all of them, and Backup's SaveHold, must outlive the copy.
  options->beforeCopy = [&config, &server, &reporter, hold]() -> Status {
    reporter.Step("暂停自动保存 (save-off) ...", 1);
    reporter.Step("刷新存档 (save-all flush) ...", 1);
    // A BackupSaveWait of 0 or less still waits 1 second.
    Result<SaveHold> h = server.HoldSaving(std::chrono::seconds(std::max<int64_t>(config.BackupSaveWait, 1)));
    if (!h.ok()) return Status::Wrap("无法暂停服务器的自动保存", h.status());
    *hold = std::move(*h);
    return {};
  };
  options->duringCopy = [hold] { return hold->Check(); };
  // Only a lost server fails the step; any other release failure becomes a note and the backup
  // stands.
  options->afterCopy = [hold, &reporter]() -> Status {
    // The server that was paused is gone: there is nothing to turn back on.
    if (hold->lost()) return Status::Error(kSaveHoldLost);
    reporter.Step("恢复自动保存 (save-on) ...", 1);
    Status s = hold->Release();
    // Release can also report the server lost, and that error is passed on like the one above.
    if (!s.ok() && s.message() == kSaveHoldLost) return s;
    if (!s.ok()) reporter.Note("注意: 自动保存尚未恢复: " + s.message());
    return {};
  };
}

}  // namespace

Result<std::optional<BackupMade>> Backup(const Config& config, ServerControl& server, Reporter& reporter,
                                         const BackupRequest& request) {
  if (Status s = CheckLevelName(config); !s.ok()) return s;
  if (config.BackupScope != "world" && config.BackupScope != "server")
    return Status::Error("备份范围 backupScope 只能是 world 或 server，当前为 " + EscapeControls(config.BackupScope));
  // Held to the end: no restore swaps the worlds and no start begins
  // writing them while they are copied.
  Result<UniqueFd> lock = LockWorlds(config, "备份失败", reporter);
  if (!lock.ok()) return lock.status();
  WorldFiles found = worldDirs(config);
  if (found.worlds.empty()) return Status::Error("没有找到世界存档（服务器可能尚未启动过）。");
  if (std::string left = CheckSavingLeftOff(RunFilesOf(RootDir()), config.ServersDir()); !left.empty())
    reporter.Note(TrimSpace(left));
  BackupOptions options{.reporter = &reporter, .keep = request.keep};
  SaveHold hold;
  if (server.IsRunning()) {
    // Declining is not an error: an empty optional tells the caller nothing was made.
    if (!reporter.Confirm(kBackupRunningQuestion)) return std::optional<BackupMade>();
    pauseSavingAround(&options, config, server, reporter, &hold);
  }
  Result<std::string> made = backupWorlds(config, found, request.now, options);
  if (!made.ok()) return Status::Wrap("备份失败", made.status());
  BackupMade done{.name = *made};
  // The request's keep count replaces the tiers' last. Example: keep 3 with daily 2 goes to
  // PlanPrune, while keep 3 with no age tier takes the count-only branch below.
  RetentionTiers tiers = request.ages;
  tiers.last = request.keep;
  if (tiers.hourly > 0 || tiers.daily > 0 || tiers.weekly > 0 || tiers.monthly > 0) {
    Result<std::vector<RetentionChoice>> plan = PlanPrune(config, tiers, FormatLocalTime(request.now, kStampFormat));
    // A planning failure skips ApplyPrune, and its message lands in pruneError.
    Result<std::vector<std::string>> pruned = plan.ok() ? ApplyPrune(config, *plan) : plan.status();
    if (pruned.ok())
      done.pruned = std::move(*pruned);
    else
      done.pruneError = pruned.message();
  } else if (options.keep > 0) {
    // Passes the new backup's name to pruneBackups along with the count.
    Result<std::vector<std::string>> pruned = pruneBackups(config, options.keep, *made);
    if (pruned.ok())
      done.pruned = std::move(*pruned);
    else
      done.pruneError = pruned.message();
  }
  return std::optional<BackupMade>(std::move(done));
}

// Failure reports the error text, a decline sends nothing, and success names the new backup.
std::optional<AlertNotice> BackupAlert(const Result<std::optional<BackupMade>>& made) {
  if (!made.ok()) return AlertNotice{.event = AlertEvent::BackupFailed, .subject = "", .details = made.message()};
  if (!made->has_value()) return std::nullopt;
  return AlertNotice{.event = AlertEvent::BackupOk, .subject = "", .details = "已完成备份 " + (*made)->name + "。"};
}

Result<std::vector<RetentionChoice>> PruneBackups(const Config& config, Reporter& reporter,
                                                  const RetentionTiers& tiers, std::time_t now, bool dryRun,
                                                  std::vector<std::string>* deleted) {
  if (!tiers.any()) return Status::Error("没有设置保留规则（--keep、--keep-hourly、--keep-daily、--keep-weekly 或 --keep-monthly）。");
  if (Status s = CheckLevelName(config); !s.ok()) return s;
  // No backup is made or restored while the plan is carried out.
  Result<UniqueFd> lock = LockWorlds(config, "清理备份失败", reporter);
  if (!lock.ok()) return lock.status();
  Result<std::vector<RetentionChoice>> plan = PlanPrune(config, tiers, FormatLocalTime(now, kStampFormat));
  // A failed plan or a dry run returns here, so nothing is deleted in either case.
  if (!plan.ok() || dryRun) return plan;
  Result<std::vector<std::string>> gone = ApplyPrune(config, *plan);
  if (!gone.ok()) return Status::Wrap("清理备份失败", gone.status());
  // deleted may be null when the caller does not want the names.
  if (deleted) *deleted = std::move(*gone);
  return plan;
}
