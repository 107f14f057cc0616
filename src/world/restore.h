// Restore: a backup folder put in place of the current worlds so that they
// survive every failure. The backup is first copied into a staging folder
// inside servers, then swapped in by renames under a plan kept on disk, so
// that a failure undoes the swap and a later run can finish or undo one that
// was cut short.
#pragma once

#include <functional>
#include <string>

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
/// names, which are removed once the new ones are in place. On failure the
/// servers folder is as it was before.
Status restoreBackup(const Config& config, const std::string& src, const RestoreStep& step = {});

/// Clears what an earlier restore left in the staging folder: a finished
/// swap is kept, a half one is undone, a staged copy is dropped. Itself cut
/// short, it can run again.
Status recoverRestore(const std::string& servers, const RestoreStep& step = {});
