#include "ui/world_actions.h"

#include <unistd.h>

#include <algorithm>
#include <optional>
#include <vector>

#include "base/fs.h"
#include "base/output.h"
#include "base/text.h"
#include "server/save_hold.h"
#include "server/server_manager.h"
#include "ui/prompt.h"
#include "workspace/panel_log.h"
#include "workspace/run_files.h"
#include "world/backup.h"
#include "world/copy.h"
#include "world/manifest.h"
#include "world/restore.h"

namespace {

bool isYes(const std::string& answer) { return answer == "y" || answer == "Y"; }

// The number at the start of the answer: an optional sign and digits, the
// rest ignored; 0 when there is none or it does not fit in 64 bits.
int64_t leadingNumber(std::string_view answer) {
  size_t end = 0;
  if (end < answer.size() && (answer[end] == '+' || answer[end] == '-')) ++end;
  while (end < answer.size() && answer[end] >= '0' && answer[end] <= '9') ++end;
  return ParseInt64(answer.substr(0, end)).value_or(0);
}

}  // namespace

namespace {

Result<SaveHold> holdSaving(const Config& config, const ActionEnv& env) {
  if (env.hold) return env.hold();
  return HoldSaving(RunFilesOf(RootDir()), std::chrono::seconds(std::max<int64_t>(config.BackupSaveWait, 1)));
}

// What a backup of a running server does around its copy: saving paused and
// the save flushed before, saving back on after. `say` shows the steps.
void pauseSavingAround(BackupOptions* options, const Config& config, const ActionEnv& env, SaveHold* hold,
                       bool say) {
  options->beforeCopy = [&config, &env, hold, say]() -> Status {
    if (say) Print("    暂停自动保存 (save-off) ...\n    刷新存档 (save-all flush) ...\n");
    Result<SaveHold> h = holdSaving(config, env);
    if (!h.ok()) return Status::Wrap("无法暂停服务器的自动保存", h.status());
    *hold = std::move(*h);
    return {};
  };
  options->duringCopy = [hold] { return hold->Check(); };
  options->afterCopy = [hold, say]() -> Status {
    // The server that was paused is gone: there is nothing to turn back on.
    if (hold->lost()) return Status::Error(kSaveHoldLost);
    if (say) Print("    恢复自动保存 (save-on) ...\n");
    Status s = hold->Release();
    // From cron the note goes where errors go.
    if (!s.ok() && s.message() == kSaveHoldLost) return s;
    if (!s.ok()) (say ? Print : PrintErr)("  注意: 自动保存尚未恢复: " + s.message() + "\n");
    return {};
  };
}

void sayPruned(const Result<std::vector<std::string>>& pruned, bool steps) {
  if (!pruned.ok()) {
    Print("  注意: 删除旧备份失败: " + pruned.message() + "\n");
    return;
  }
  if (steps)
    for (const std::string& name : *pruned) Print("  已删除旧备份 " + name + "\n");
}

// Checks the level name, takes the start lock and finishes or undoes a
// restore cut short (it may hold the main world in its staging folder).
// The lock, or nullopt once the reason was printed; `failed` heads a
// recovery error.
std::optional<UniqueFd> lockWorlds(const Config& config, const char* failed) {
  if (!checkLevelName(config)) return std::nullopt;
  Result<UniqueFd> lock = LockWorlds(config, failed);
  if (!lock.ok()) {
    Print("  " + lock.message() + "\n");
    return std::nullopt;
  }
  return std::move(*lock);
}

// A subcommand's error, as fatal() prints it, for the caller to return.
int failWith(const std::string& message) {
  PrintErr("错误: " + message + "\n");
  return 1;
}

}  // namespace

void backupAction(const Config& config, const ActionEnv& env) {
  // Held to the end: no restore swaps the worlds and no start begins
  // writing them while they are copied.
  std::optional<UniqueFd> lock = lockWorlds(config, "备份失败");
  if (!lock) return;
  WorldFiles found = worldDirs(config);
  if (found.worlds.empty()) {
    Print("  没有找到世界存档（服务器可能尚未启动过）。\n");
    return;
  }
  BackupOptions options{.steps = true, .progress = env.progress, .keep = config.BackupKeep};
  options.note = [](const std::string& note) { Print("  注意: " + note + "\n"); };
  SaveHold hold;
  Print(CheckSavingLeftOff(RunFilesOf(RootDir()), config.ServersDir()));
  if (env.running()) {
    Print(
        "  服务器正在运行：备份时将暂停自动保存、先刷新存档再复制，复制完即恢复，备份是一致的。继续? "
        "[y/N]: ");
    if (!isYes(Ask())) return;
    pauseSavingAround(&options, config, env, &hold, true);
  }
  Result<std::string> made = backupWorlds(config, found, env.now(), options);
  if (!made.ok()) {
    Print("  备份失败: " + made.message() + "\n");
    return;
  }
  Print("  备份完成。\n");
  if (options.keep > 0) sayPruned(pruneBackups(config, options.keep, *made), true);
}

void backupAction(const Config& config) {
  backupAction(config, {.running = [] { return ServerManager::Instance().IsRunning(); },
                        .now = [] { return std::time(nullptr); },
                        .progress = ::isatty(STDOUT_FILENO) == 1});
}

int backupCommand(const Config& config, const std::vector<std::string>& args) {
  if (args.size() == 2 && args[0] == "--verify") return verifyBackupCommand(config, args[1]);
  int64_t keep = config.BackupKeep;
  for (size_t k = 0; k < args.size(); ++k) {
    std::optional<int64_t> n;
    if (args[k] == "--keep" && k + 1 < args.size()) n = ParseInt64(args[++k]);
    if (!n || *n < 0)
      return failWith(
          "用法: hestrel backup [--keep N]（N 为非负整数，0 表示全部保留）或 hestrel backup --verify 备份名");
    keep = *n;
  }
  if (!IsPlainName(config.LevelName)) return failWith("世界名称无效: " + config.LevelName);
  RunFiles files = RunFilesOf(RootDir());
  Result<UniqueFd> lock = LockWorlds(config, "备份失败");
  if (!lock.ok()) return failWith(lock.message());
  WorldFiles found = worldDirs(config);
  if (found.worlds.empty()) return failWith("没有找到世界存档（服务器可能尚未启动过）");
  ActionEnv env;
  BackupOptions options{.steps = false, .progress = ::isatty(STDOUT_FILENO) == 1, .keep = keep};
  options.note = [](const std::string& note) { PrintErr("注意: " + note + "\n"); };
  SaveHold hold;
  if (std::string left = CheckSavingLeftOff(files, config.ServersDir()); !left.empty()) PrintErr(left);
  if (ServerManager::Instance().IsRunning()) {
    pauseSavingAround(&options, config, env, &hold, false);
  }
  Result<std::string> made = backupWorlds(config, found, std::time(nullptr), options);
  if (!made.ok()) return failWith("备份失败: " + made.message());
  Print(*made + "\n");
  if (keep > 0) {
    Result<std::vector<std::string>> pruned = pruneBackups(config, keep, *made);
    if (!pruned.ok()) PrintErr("注意: 删除旧备份失败: " + pruned.message() + "\n");
  }
  return 0;
}

void restoreAction(const Config& config, const ActionEnv& env) {
  // Held to the end: no run starts the server (or backs up, or restores)
  // while this one looks at the worlds and replaces them.
  std::optional<UniqueFd> lock = lockWorlds(config, "恢复失败");
  if (!lock) return;
  std::string backups = config.BackupsDir();
  Result<std::vector<DirEntry>> listing = listDir(backups);
  if (!listing.ok() || listing->empty()) {
    Print("  没有可恢复的备份。\n");
    return;
  }
  std::vector<std::string> names;
  // A backup still being made (or cut short) is not a backup.
  for (const DirEntry& e : *listing)
    if (e.dir && !IsBackupStaging(e.name)) names.push_back(e.name);
  std::reverse(names.begin(), names.end());

  std::string menu = "  可用备份:\n";
  for (size_t i = 0; i < names.size(); ++i) {
    // A backup with a manifest is checked before it is restored.
    Result<std::optional<Manifest>> m = ReadManifest(JoinPath(backups, names[i]));
    const char* mark = m.ok() && m->has_value() ? "  [可校验]" : "";
    menu += Sprintf("    %zu) %s%s\n", i + 1, EscapeControls(names[i]).c_str(), mark);
  }
  Print(menu);
  Print("  输入要恢复的编号 (回车取消): ");
  std::string answer = Ask();
  if (answer.empty()) return;
  int64_t n = leadingNumber(answer);
  if (n < 1 || static_cast<uint64_t>(n) > names.size()) {
    Print("  编号无效。\n");
    return;
  }
  if (env.running()) {
    Print("  请先关闭服务器再恢复存档！\n");
    return;
  }
  const std::string& chosen = names[static_cast<size_t>(n - 1)];
  Print("  恢复 " + EscapeControls(chosen) + " 将覆盖当前存档，确定? 输入 yes 确认: ");
  if (Ask() != "yes") {
    Print("  已取消。\n");
    return;
  }
  if (Status s = restoreBackup(config, JoinPath(backups, chosen), env.step, env.running, env.progress);
      !s.ok()) {
    Print("  恢复失败: " + EscapeControls(s.message()) + "\n");
    return;
  }
  PanelLog(config, "RESTORE %s", chosen.c_str());
  Print("  恢复完成。\n");
}

void restoreAction(const Config& config) {
  restoreAction(config, {.running = [] { return ServerManager::Instance().IsRunning(); },
                         .now = [] { return std::time(nullptr); },
                         .progress = ::isatty(STDOUT_FILENO) == 1});
}

int verifyBackupCommand(const Config& config, const std::string& name) {
  // Why it cannot check goes where the subcommands' errors go (failWith);
  // what it found is its answer.
  std::string backups = config.BackupsDir();
  std::string dir = JoinPath(backups, name);
  // What reaches the terminal holds no control sequences.
  std::string shown = EscapeControls(name);
  Result<bool> real = IsRealDir(dir);
  if (!IsPlainName(name) || IsBackupStaging(name) || !real.ok() || !*real)
    return failWith("没有这个备份: " + shown);
  Result<std::optional<Manifest>> manifest = ReadManifest(dir);
  if (!manifest.ok()) return failWith("备份 " + shown + " 无法校验: " + EscapeControls(manifest.message()));
  if (!manifest->has_value()) return failWith("备份 " + shown + " 没有校验清单（旧版本做的备份），无法校验");
  Print("  校验 " + shown + " ...\n");
  Result<VerifyReport> report = VerifyTree(dir, **manifest, false);
  if (!report.ok()) return failWith("校验失败: " + EscapeControls(report.message()));
  if (!report->problems.empty()) {
    std::string out =
        Sprintf("  备份 %s 已损坏，%zu 个文件有问题:\n", shown.c_str(), report->problems.size());
    for (const VerifyProblem& p : report->problems) out += "    " + DescribeProblem(p) + "\n";
    Print(out);
    return 1;
  }
  Print(Sprintf("  备份 %s 完好: %zu 个文件，共 %.1f MiB，与校验清单一致。\n", shown.c_str(),
                static_cast<size_t>(report->files), static_cast<double>(report->bytes) / 1048576.0));
  return 0;
}
