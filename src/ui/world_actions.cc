#include "ui/world_actions.h"

#include <unistd.h>

#include <optional>
#include <vector>

#include "alerts/alerts.h"
#include "base/output.h"
#include "base/text.h"
#include "ops/backup.h"
#include "ops/restore.h"
#include "ops/verify.h"
#include "server/server_manager.h"
#include "ui/offsite_command.h"
#include "ui/prompt.h"
#include "ui/terminal_reporter.h"

namespace {

// The number at the start of the answer: an optional sign and digits, the
// rest ignored; 0 when there is none or it does not fit in 64 bits.
int64_t leadingNumber(std::string_view answer) {
  size_t end = 0;
  if (end < answer.size() && (answer[end] == '+' || answer[end] == '-')) ++end;
  while (end < answer.size() && answer[end] >= '0' && answer[end] <= '9') ++end;
  return ParseInt64(answer.substr(0, end)).value_or(0);
}

// The server as the actions' environment describes it.
class EnvServer : public ServerControl {
 public:
  explicit EnvServer(const ActionEnv& env) : env_(env) {}
  bool IsRunning() override { return env_.running ? env_.running() : ServerManager::Instance().IsRunning(); }
  ServerState State() override { return ServerManager::Instance().State(); }
  Result<SaveHold> HoldSaving(std::chrono::milliseconds wait) override {
    return env_.hold ? env_.hold() : ServerManager::Instance().HoldSaving(wait);
  }
  Status Start(const Config& config, Reporter& reporter) override {
    return ServerManager::Instance().Start(config, reporter);
  }
  Status SendCommand(std::string_view line) override { return ServerManager::Instance().SendCommand(line); }
  Status Stop(const Config& config, Reporter& reporter) override {
    return ServerManager::Instance().Stop(config, reporter);
  }

 private:
  const ActionEnv& env_;
};

// A subcommand's error, as fatal() prints it, for the caller to return.
int failWith(std::string_view message) {
  // A sentence of the menu's is a clause of an error line.
  if (message.ends_with("。")) message.remove_suffix(std::string_view("。").size());
  PrintErr("错误: " + std::string(message) + "\n");
  return 1;
}

// The menu's alerts, kept for the menu's life: its gate holds back a
// failure repeated within the setting's interval, and the menu never waits
// for a receiver.
void alertMenuBackup(const Config& config, const Result<std::optional<BackupMade>>& made) {
  std::optional<AlertNotice> notice = BackupAlert(made);
  if (!notice) return;
  static Alerts* alerts = new Alerts(config);  // never destroyed: its worker may be busy at exit
  alerts->Notify(*notice);
}

// A backup subcommand ends soon after: what it tells the alert targets gets
// a while to arrive before the process is gone.
void alertCommandBackup(const Config& config, const Result<std::optional<BackupMade>>& made) {
  std::optional<AlertNotice> notice = BackupAlert(made);
  if (!notice) return;
  Alerts alerts(config);
  alerts.Notify(*notice);
  alerts.Drain(std::chrono::seconds(15));
}

void sayPruned(const BackupMade& made, Reporter& reporter, bool steps) {
  if (!made.pruneError.empty()) reporter.Note("注意: 删除旧备份失败: " + made.pruneError);
  if (steps)
    for (const std::string& name : made.pruned) Print("  已删除旧备份 " + name + "\n");
}

}  // namespace

void backupAction(const Config& config, const ActionEnv& env) {
  EnvServer server(env);
  TerminalReporter reporter({.progress = env.progress});
  Result<std::optional<BackupMade>> made =
      Backup(config, server, reporter, {.now = env.now(), .keep = config.BackupKeep, .ages = TiersOf(config)});
  alertMenuBackup(config, made);
  if (!made.ok()) {
    Print("  " + made.message() + "\n");
    return;
  }
  // Declined: back to the menu without a word.
  if (!made->has_value()) return;
  Print("  备份完成。\n");
  sayPruned(**made, reporter, true);
  autoPushAfterBackup(config, (**made).name, true);
}

void backupAction(const Config& config) {
  backupAction(config, {.now = [] { return std::time(nullptr); }, .progress = ::isatty(STDOUT_FILENO) == 1});
}

namespace {

constexpr char kBackupUsage[] =
    "用法: hestrel backup [--keep N] [--keep-hourly H] [--keep-daily D] [--keep-weekly W] [--keep-monthly M]"
    " [--prune [--dry-run]]（均为非负整数，0 表示不按该规则保留）或 hestrel backup --verify 备份名";

// `backup --prune`: each backup with its fate and why it stays.
int pruneCommand(const Config& config, const RetentionTiers& tiers, bool dryRun) {
  TerminalReporter reporter(ScriptOptions());
  std::vector<std::string> deleted;
  Result<std::vector<RetentionChoice>> plan =
      PruneBackups(config, reporter, tiers, std::time(nullptr), dryRun, &deleted);
  if (!plan.ok()) return failWith(plan.message());
  std::string out;
  for (const RetentionChoice& c : *plan) {
    std::string name = EscapeControls(c.name);
    std::string why;
    for (const std::string& r : c.reasons) why += (why.empty() ? "" : "；") + r;
    if (c.keep)
      out += "  保留 " + name + "：" + why + "\n";
    else
      out += std::string(dryRun ? "  将删除 " : "  已删除 ") + name + "：不在任何保留规则内\n";
  }
  if (plan->empty()) out = "  没有备份。\n";
  Print(out);
  return 0;
}

}  // namespace

int backupCommand(const Config& config, const std::vector<std::string>& args) {
  if (args.size() == 2 && args[0] == "--verify") return verifyBackupCommand(config, args[1]);
  RetentionTiers tiers = TiersOf(config);
  bool prune = false, dryRun = false;
  for (size_t k = 0; k < args.size(); ++k) {
    if (args[k] == "--prune") {
      prune = true;
      continue;
    }
    if (args[k] == "--dry-run") {
      dryRun = true;
      continue;
    }
    if (TakeTierOption(args, k, tiers) != true) return failWith(kBackupUsage);
  }
  if (dryRun && !prune) return failWith(kBackupUsage);
  if (prune) return pruneCommand(config, tiers, dryRun);
  // No questions from cron: a running server is backed up consistently.
  class Yes : public TerminalReporter {
   public:
    using TerminalReporter::TerminalReporter;
    bool Confirm(std::string_view, bool) override { return true; }
  } reporter(ScriptOptions());
  RetentionTiers ages = tiers;
  ages.last = 0;
  Result<std::optional<BackupMade>> made = Backup(config, ServerManager::Instance(), reporter,
                                                  {.now = std::time(nullptr), .keep = tiers.last, .ages = ages});
  alertCommandBackup(config, made);
  if (!made.ok()) return failWith(made.message());
  Print((*made)->name + "\n");
  sayPruned(**made, reporter, false);
  autoPushAfterBackup(config, (**made).name, false);
  return 0;
}

void restoreAction(const Config& config, const ActionEnv& env) {
  EnvServer server(env);
  TerminalReporter reporter({.progress = env.progress});
  auto choose = [](const std::vector<BackupListing>& backups) -> Result<std::optional<std::string>> {
    std::string menu = "  可用备份:\n";
    for (size_t i = 0; i < backups.size(); ++i)
      menu += Sprintf("    %zu) %s%s\n", i + 1, EscapeControls(backups[i].name).c_str(),
                      backups[i].checkable ? "  [可校验]" : "");
    Print(menu);
    Print("  输入要恢复的编号 (回车取消): ");
    std::string answer = Ask();
    if (answer.empty()) return std::optional<std::string>();
    int64_t n = leadingNumber(answer);
    if (n < 1 || static_cast<uint64_t>(n) > backups.size()) return Status::Error("编号无效。");
    return std::optional<std::string>(backups[static_cast<size_t>(n - 1)].name);
  };
  Result<Restored> r = Restore(config, server, reporter, choose, env.step);
  if (!r.ok()) {
    Print("  " + r.message() + "\n");
    return;
  }
  if (*r == Restored::kNoBackups) Print("  没有可恢复的备份。\n");
  if (*r == Restored::kDeclined) Print("  已取消。\n");
  if (*r == Restored::kDone) Print("  恢复完成。\n");
}

void restoreAction(const Config& config) {
  restoreAction(config, {.now = [] { return std::time(nullptr); }, .progress = ::isatty(STDOUT_FILENO) == 1});
}

int verifyBackupCommand(const Config& config, const std::string& name) {
  // Why it cannot check goes where the subcommands' errors go (failWith);
  // what it found is its answer.
  TerminalReporter reporter;
  Result<VerifyReport> report = VerifyBackup(config, name, reporter);
  if (!report.ok()) return failWith(report.message());
  std::string shown = EscapeControls(name);
  if (!report->problems.empty()) {
    std::string out = Sprintf("  备份 %s 已损坏，%zu 个文件有问题:\n", shown.c_str(), report->problems.size());
    for (const VerifyProblem& p : report->problems) out += "    " + DescribeProblem(p) + "\n";
    Print(out);
    return 1;
  }
  Print(Sprintf("  备份 %s 完好: %zu 个文件，共 %.1f MiB，与校验清单一致。\n", shown.c_str(),
                static_cast<size_t>(report->files), static_cast<double>(report->bytes) / 1048576.0));
  return 0;
}
