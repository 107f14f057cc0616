// Off-site copies of backups through Debian's restic, run as a program with
// its arguments (never through a shell): the repository and the password
// file come from the settings; the password itself never appears on a
// command line, in an environment, a log or a message (restic reads it from
// its --password-file).
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/reporter.h"
#include "base/status.h"
#include "workspace/config.h"
#include "world/retention.h"

/// The program run; tests may put another on PATH.
inline constexpr char kResticProgram[] = "restic";

/// How one run of restic ended.
struct ResticOutcome {
  int exit = 0;       ///< its exit status (-1: it did not start or was killed)
  std::string out;    ///< standard output (with --json: one document a line)
  std::string err;    ///< standard error
};

/// restic's error in the operator's words: a Chinese sentence for what is
/// recognized (wrong password, no repository there, network down), then
/// restic's own last line of error output attached.
std::string DescribeResticFailure(const ResticOutcome& outcome);

/// One snapshot as `offsite list` shows it.
struct OffsiteSnapshot {
  std::string id, shortId, time;
  std::string backup;  ///< the backup's name (its tag)
  std::string world;   ///< the world's name (its tag)
  std::vector<std::string> paths;
};

/// What a push sent.
struct PushResult {
  std::string backup, snapshot;
  uint64_t filesNew = 0, filesChanged = 0, filesUnmodified = 0;
  uint64_t dataAdded = 0;       ///< bytes restic added to the repository (after deduplication, before compression)
  uint64_t bytesProcessed = 0;  ///< bytes of the backup read
};

class Offsite {
 public:
  explicit Offsite(const Config& config) : config_(config) {}

  /// Ok when the repository and the password file are set and the file is
  /// a regular file readable by its owner only.
  Status Ready() const;
  /// Creates the repository, or checks that an existing one opens with the password.
  Result<std::string> Init(Reporter& reporter);
  /// Sends the finished backup `name` (empty: the newest) with restic's
  /// deduplication, tagged with the workspace, the world and the backup's
  /// name. A failure writes "OFFSITE-FAILED" to the panel log; the local
  /// backup is never touched.
  Result<PushResult> Push(const std::string& name, Reporter& reporter);
  /// The snapshots of this workspace, oldest first.
  Result<std::vector<OffsiteSnapshot>> List();
  /// restic check, with --read-data-subset when `subset` is not empty.
  Result<std::string> Check(const std::string& subset, Reporter& reporter);
  /// Brings the snapshot back as a finished backup under backups/, checked
  /// against its manifest first; returns its name.
  Result<std::string> Pull(const std::string& snapshot, Reporter& reporter);
  /// restic forget --prune by the tiers, for this workspace's world; returns restic's report.
  Result<std::string> Forget(const RetentionTiers& tiers, Reporter& reporter);

  /// The arguments of a run before its own (the repository, the password
  /// file, no cache); exposed for the test that no password goes there.
  std::vector<std::string> CommonArgs() const;
  /// Runs restic with CommonArgs() and `args`; each line of its standard
  /// output goes to `line` as it comes.
  ResticOutcome Run(const std::vector<std::string>& args,
                    const std::function<void(std::string_view)>& line = {}) const;

 private:
  std::string workspaceTag() const;
  const Config& config_;
};

