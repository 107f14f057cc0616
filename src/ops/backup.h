// The backup action: the world folders and server.properties copied into a
// new backup folder, a running server's consistently (its saving paused for
// the copy), and the oldest backups beyond the kept number pruned.
#pragma once

#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <vector>

#include "alerts/alert_event.h"
#include "base/reporter.h"
#include "base/status.h"
#include "server/server_control.h"
#include "workspace/config.h"
#include "world/retention.h"

/// The question asked before a running server's saving is paused.
inline constexpr char kBackupRunningQuestion[] =
    "服务器正在运行：备份时将暂停自动保存、先刷新存档再复制，复制完即恢复，备份是一致的。继续?";

struct BackupRequest {
  std::time_t now = 0;  ///< names the backup (local time)
  int64_t keep = 0;     ///< finished backups kept after this one; 0 keeps all
  /// Kept by age besides `keep` (its `last` is ignored); none set: only `keep` prunes.
  RetentionTiers ages;
};

/// What a backup made.
struct BackupMade {
  std::string name;                 ///< the new backup's folder name
  std::vector<std::string> pruned;  ///< older backups deleted after it
  std::string pruneError;           ///< why pruning stopped ("" when it did not)
};

/// Makes a backup. Holds the worlds' lock throughout (finishing or undoing a
/// restore cut short first), notes saving left paused by an earlier backup,
/// and asks `reporter` before pausing a running server's saving; its steps,
/// progress and notes go to `reporter`. nullopt when the operator declined.
Result<std::optional<BackupMade>> Backup(const Config& config, ServerControl& server, Reporter& reporter,
                                         const BackupRequest& request);

/// What the alert targets hear of a backup's outcome: "backup-failed" with
/// its error, "backup-ok" with the new backup's name; nothing when the
/// operator declined.
std::optional<AlertNotice> BackupAlert(const Result<std::optional<BackupMade>>& made);

/// The prune on its own (`hestrel backup --prune`): decides by `tiers` at
/// `now` which finished backups stay and, unless `dryRun`, deletes the
/// others (holding the worlds' lock, a panel log line each). Returns every
/// backup's fate, newest first; `deleted` gets the names deleted. Refuses
/// when no rule is set.
Result<std::vector<RetentionChoice>> PruneBackups(const Config& config, Reporter& reporter,
                                                  const RetentionTiers& tiers, std::time_t now, bool dryRun,
                                                  std::vector<std::string>* deleted);
