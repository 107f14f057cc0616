#include "ui/world_actions.h"

#include <algorithm>
#include <optional>
#include <vector>

#include "base/fs.h"
#include "base/output.h"
#include "base/text.h"
#include "server/server_manager.h"
#include "ui/prompt.h"
#include "workspace/panel_log.h"
#include "workspace/run_files.h"
#include "world/backup.h"
#include "world/copy.h"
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
  if (env.running()) {
    Print("  服务器正在运行，建议先关闭再备份以保证一致性。仍要继续? [y/N]: ");
    if (!isYes(Ask())) return;
  }
  backupWorlds(config, found, env.now());
}

void backupAction(const Config& config) {
  backupAction(config, {.running = [] { return ServerManager::Instance().IsRunning(); },
                        .now = [] { return std::time(nullptr); }});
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
  for (size_t i = 0; i < names.size(); ++i) menu += Sprintf("    %zu) %s\n", i + 1, names[i].c_str());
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
  Print("  恢复 " + chosen + " 将覆盖当前存档，确定? 输入 yes 确认: ");
  if (Ask() != "yes") {
    Print("  已取消。\n");
    return;
  }
  if (Status s = restoreBackup(config, JoinPath(backups, chosen), env.step, env.running); !s.ok()) {
    Print("  恢复失败: " + s.message() + "\n");
    return;
  }
  PanelLog(config, "RESTORE %s", chosen.c_str());
  Print("  恢复完成。\n");
}

void restoreAction(const Config& config) {
  restoreAction(config, {.running = [] { return ServerManager::Instance().IsRunning(); },
                         .now = [] { return std::time(nullptr); }});
}
