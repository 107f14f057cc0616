// SaveHold: the running server's saving paused for a consistent copy of its
// worlds. The supervisor pauses it ("save-off", "save-all flush", the saved
// line) for the run that asks, and turns it back on ("save-on") when that
// run lets go, in whatever way its connection ends.
#pragma once

#include <chrono>
#include <string>

#include "base/fd.h"
#include "base/status.h"
#include "workspace/run_files.h"

/// How long a backup waits for the server's save by default: a large
/// world's flush can take minutes.
inline constexpr std::chrono::milliseconds kSaveWait = std::chrono::minutes(10);

/// The error of Release (and Check) when the hold ended before it: the
/// server (or its supervisor) ended while saving was paused, and it or the
/// server restarted after a crash may have written the world meanwhile.
inline constexpr char kSaveHoldLost[] = "服务器在复制期间退出或重启了，复制的存档可能不一致";

/// Saving held off on the server; released (saving back on) by Release or
/// when destroyed, and by the supervisor when this process ends.
class SaveHold {
 public:
  SaveHold() = default;
  explicit SaveHold(UniqueFd conn) : conn_(std::move(conn)) {}
  SaveHold(SaveHold&&) = default;
  SaveHold& operator=(SaveHold&& other) noexcept {
    if (this != &other) {
      Release();
      conn_ = std::move(other.conn_);
      lost_ = other.lost_;
    }
    return *this;
  }
  ~SaveHold() { Release(); }

  /// Turns saving back on; an error says that the server has not taken
  /// "save-on" yet (the supervisor keeps trying), or kSaveHoldLost. Only the
  /// first call acts.
  Status Release();
  /// Without waiting: kSaveHoldLost once the supervisor has said that the
  /// server it paused has ended (or the supervisor has gone), else ok.
  Status Check();
  bool held() const { return conn_.valid(); }
  /// True once Check has found the hold over.
  bool lost() const { return lost_; }

 private:
  UniqueFd conn_;
  bool lost_ = false;
};

/// Pauses saving on the workspace's running server and returns once the
/// server has written everything out. Fails, with saving on, when the save
/// fails, the server exits or the wait passes `wait`.
Result<SaveHold> HoldSaving(const RunFiles& files, std::chrono::milliseconds wait = kSaveWait);

/// Looks for saving left paused by a backup whose supervisor ended before it
/// could turn saving back on. Clears what no longer matters and returns the
/// line to show the operator, or "" when there is nothing to say.
std::string CheckSavingLeftOff(const RunFiles& files, const std::string& serversDir);
