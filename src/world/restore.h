// Restore: a backup folder put in place of the current worlds so that they
// survive every failure. The backup is first copied into a staging folder
// inside servers, then swapped in by renames under a plan kept on disk, so
// that a failure undoes the swap and a later run can finish or undo one that
// was cut short.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "base/fd.h"
#include "base/reporter.h"
#include "base/status.h"
#include "workspace/config.h"

/// The staging folder's name inside the servers folder.
inline constexpr char kRestoreStaging[] = ".hestrel-restore";

/// Called before each step that changes the servers folder or the staging
/// folder; an error it returns fails that step. Tests use it to cut a restore
/// short at any point.
using RestoreStep = std::function<Status()>;

/// Puts every entry of the backup folder src into the servers folder, in
/// place of the world folders of LevelName and of the entries of the same
/// names, which are removed once the new ones are in place. A backup with a
/// manifest is refused, before anything is swapped, when its copy has a file
/// missing, extra or different (the error names the first). On failure the
/// servers folder is as it was before. When running says so once the copy is
/// made, nothing is swapped. The caller holds the start lock. The copy's
/// progress and what a recovery did go to `reporter`.
Status restoreBackup(const Config& config, const std::string& src, const RestoreStep& step = {},
                     const std::function<bool()>& running = {}, Reporter& reporter = QuietReporter());

/// Clears what an earlier restore left in the staging folder: a finished
/// swap is kept, a half one is undone, a staged copy is dropped. An entry
/// found in the place of one it puts back is moved into the staging folder's
/// aside/ (and said so), never removed. Itself cut short, it can run again.
/// A staging folder that is a link is refused. The caller holds the start
/// lock. What it did (and what it moved aside) goes to `reporter` as notes.
Status recoverRestore(const std::string& servers, const RestoreStep& step = {},
                      Reporter& reporter = QuietReporter());

/// recoverRestore under the start lock, for everything that is about to use
/// the servers folder; skipped while another run holds the lock (it is
/// restoring or starting, and recovers itself). Reports what it did, and a
/// failure, as notes.
void RecoverPendingRestore(const Config& config, Reporter& reporter);

/// The start lock, with a restore cut short finished or undone: what every
/// action takes before it uses the worlds, holding it to its end. Fails with
/// the lock's message, or "<failed>: <reason>" when the recovery fails.
Result<UniqueFd> LockWorlds(const Config& config, std::string_view failed, Reporter& reporter = QuietReporter());
