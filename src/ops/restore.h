// The restore action: a chosen backup put back in place of the current
// worlds (world/restore.h), and the list of backups to choose from.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/reporter.h"
#include "base/status.h"
#include "server/server_control.h"
#include "workspace/config.h"

/// A backup folder as the restore lists it.
struct BackupListing {
  std::string name;
  bool checkable = false;  ///< it has a manifest: checked before it is restored
};

/// The backups in the backups folder, newest name first; staging folders of
/// backups being made are left out. `marks`: read each manifest to tell
/// which can be checked. An error when it cannot be listed.
Result<std::vector<BackupListing>> ListBackups(const Config& config, bool marks = true);

/// Picks the backup to restore from the list (which may be empty): its name, or
/// nullopt to stop quietly; an error stops with that message.
using BackupChooser = std::function<Result<std::optional<std::string>>(const std::vector<BackupListing>&)>;

/// What the restore found and did.
enum class Restored { kDone, kDeclined, kNoBackups, kNotChosen };

/// Restores a backup. Holds the worlds' lock from the list to the end,
/// refuses while the server runs ("请先关闭服务器再恢复存档！"), asks
/// `reporter` to confirm with the typed word yes, then restores (the copy
/// checked against its manifest first) and writes the RESTORE event.
/// kNoBackups when the backups folder is missing or has no entries at all
/// ("没有可恢复的备份。" is the caller's to say), kNotChosen when the chooser
/// stopped quietly, kDeclined when the operator said no.
/// `step` is handed to restoreBackup (tests cut the restore short).
Result<Restored> Restore(const Config& config, ServerControl& server, Reporter& reporter,
                         const BackupChooser& choose, const std::function<Status()>& step = {});

/// The question before a restore of the backup `name` whose top entries
/// (its manifest left out) are `entries`: what will be replaced, and that
/// server.properties goes back to the backup's when the backup holds it.
std::string RestoreQuestion(const std::string& name, const std::vector<std::string>& entries = {});
/// The top entries of the backup folder `name`, sorted, its manifest left out.
std::vector<std::string> BackupEntries(const Config& config, const std::string& name);
