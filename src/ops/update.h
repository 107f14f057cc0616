// The update action: a new build or game version of the installed core
// downloaded beside the installed jar, switched to with a backup first, and
// proved to come up; rolled back to the previous jar (and the world of the
// backup) when it does not. The same from the menu, `hestrel update` and the
// web panel.
#pragma once

#include <chrono>
#include <cstdint>
#include <ctime>
#include <functional>
#include <optional>
#include <string>

#include "base/reporter.h"
#include "base/status.h"
#include "server/server_control.h"
#include "services/installed_core.h"
#include "workspace/config.h"

struct UpdateRequest {
  std::string version;    ///< the game version; empty keeps the installed one
  std::string build;      ///< Paper's build, Fabric's loader; empty: the newest stable
  int64_t countdown = 0;  ///< seconds announced to players online before the stop; 0: none
  bool force = false;     ///< allow a game version older than the installed one
  std::time_t now = 0;    ///< names the backup
  /// How waits pass (empty: real sleeps); tests shorten them.
  std::function<void(std::chrono::milliseconds)> sleep;
};

/// What an update did.
struct UpdateDone {
  enum class Outcome {
    kUpdated,   ///< the server runs the new jar (or did, and was stopped again)
    kUpToDate,  ///< the target is what is installed: nothing done
    kDeclined,  ///< the operator said no
  };
  Outcome outcome = Outcome::kUpdated;
  InstalledCore from, to;
  std::string backup;  ///< the backup taken before the switch; empty when none
};

/// Updates the installed core: finds the target (Refused: a game version
/// older than the installed one unless forced), asks `reporter` to confirm,
/// downloads the jar beside the installed one (verified; nothing is switched
/// on a failure), backs up the worlds (when the server runs, and always when
/// the game version changes), stops the server (with a countdown of
/// `request.countdown` when players are online), switches config.json to the
/// new jar, starts it and waits for its ready line and a status-ping answer
/// naming the new game version (UpdateReadyTimeoutSeconds). A server that
/// was stopped is stopped again. On success the previous jar is kept in
/// kUpdatesDir (older kept jars removed) and the update is recorded for
/// RollbackUpdate. When the new server fails to come up, everything is put
/// back (the previous jar and config.json, the backup's worlds when the game
/// version changed), the previous server started when it ran before, and the
/// error says what happened. Writes UPDATE and ROLLBACK to the panel log.
Result<UpdateDone> UpdateServer(const Config& config, ServerControl& server, Reporter& reporter,
                                const UpdateRequest& request);

/// Undoes the last update by hand: asks `reporter` (the typed yes when the
/// pre-update backup replaces the worlds), stops the server, puts the kept
/// jar and its settings back, restores the backup when the game version had
/// changed, and starts the server again when it ran. False when declined.
Result<bool> RollbackUpdate(const Config& config, ServerControl& server, Reporter& reporter,
                            const UpdateRequest& request = {});

/// The folder under the workspace root that keeps the previous jar and the
/// record of the last update.
inline constexpr char kUpdatesDir[] = "updates";

/// "Paper 1.21.4（构建 231）", "原版 1.21.4", "Fabric 1.21.4（加载器 0.18.6）".
std::string CoreWords(const InstalledCore& core);
