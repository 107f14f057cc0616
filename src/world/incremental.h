// Backups that cost what changed: a file unchanged since the newest finished
// backup is shared with it by a hard link instead of copied again.
#pragma once

#include <sys/stat.h>

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/status.h"
#include "world/check_record.h"
#include "world/copy.h"
#include "world/manifest.h"

/// The backup a new one compares with: the newest finished backup of the
/// world that has a readable manifest.
struct PreviousBackup {
  std::string dir;
  Manifest manifest;
  /// Its files known to be unchanged since they were checked (check_record.h).
  CheckRecord checked;
};

/// The newest finished backup of `level` in the backups folder (named
/// level-YYYYMMDD-HHMMSS, maybe with -N) that has a sound manifest, with its
/// check record from the folder `records` (none when empty).
std::optional<PreviousBackup> FindPreviousBackup(const std::string& backups, const std::string& level,
                                                 const std::string& records = "");

/// Puts the files of a new backup in place and builds its manifest. A file
/// whose size, modification time and permission bits equal those of the same
/// file in the previous backup (and in its manifest) becomes a hard link to
/// that file, and takes its hash from the previous manifest, once that file
/// is known to still hold what the manifest says: its inode is unchanged
/// since it was checked (the check record), or it is read and compared now.
/// A file of the previous backup found damaged (different from its manifest,
/// or missing) is not linked but copied from the world, and reported in
/// damaged(), so that damage never passes silently into a new backup. Every other
/// file is copied, keeping its modification time, and its copy is hashed on
/// a thread of its own while the next files are copied. Where a link cannot
/// be made the file is copied. Links are only ever made between backups,
/// never to the files of the world.
class IncrementalCopy {
 public:
  explicit IncrementalCopy(std::optional<PreviousBackup> previous) : previous_(std::move(previous)) {}
  ~IncrementalCopy();
  IncrementalCopy(const IncrementalCopy&) = delete;
  IncrementalCopy& operator=(const IncrementalCopy&) = delete;

  /// The folder src into dst, which is `rel` in the backup.
  Status CopyDir(const std::string& src, const std::string& dst, const std::string& rel);
  /// The file src into dst, which is `rel` in the backup.
  Status CopyFile(const std::string& src, const std::string& dst, const std::string& rel);

  /// What a backup of servers/<top> for each of `tops` holds now.
  struct Plan {
    uint64_t total = 0;   ///< the bytes of its files
    uint64_t shared = 0;  ///< of those, the bytes that would be linked: no room needed
  };
  /// Looks at every file once, as copyDir would meet it (links followed to
  /// files), and remembers what it found for the copy that follows: the
  /// copy then decides from it without looking at each file again. Call
  /// again after anything may have changed the files (a save).
  Result<Plan> Look(const std::string& servers, const std::vector<std::string>& tops);

  /// Told of the bytes of every file placed, linked or copied.
  void SetMeter(CopyMeter meter) { meter_ = std::move(meter); }
  /// Asked before each file; an error ends the copy with it.
  void SetCheck(std::function<Status()> check) { check_ = std::move(check); }

  /// Waits for the hashes of the copies; the first error met hashing them.
  /// Then manifest() is complete.
  Status Finish();
  const Manifest& manifest() const { return manifest_; }
  /// The previous backup's folder; empty when there is none.
  std::string previousDir() const { return previous_ ? previous_->dir : ""; }
  /// The files of the new backup as checked, for its check record.
  const std::map<uint64_t, CheckedInode>& checked() const { return checked_; }
  /// Files of the previous backup found damaged, by path; they were copied
  /// from the world instead.
  const std::vector<VerifyProblem>& damaged() const { return damaged_; }
  /// Files of the previous backup read again before they were linked.
  uint64_t reread() const { return reread_; }
  uint64_t linked() const { return linked_; }
  uint64_t copied() const { return copied_; }
  uint64_t copied_bytes() const { return copied_bytes_; }

 private:
  Status place(const std::string& from, const std::string& to, const std::string& rel);
  bool tryLink(const std::string& from, const std::string& to, const std::string& rel);
  // What the quick check found for one file.
  struct Judgement {
    const ManifestFile* entry = nullptr;  // the previous entry when unchanged since
    bool damaged = false;  // the world's file is as the manifest says, the previous backup's file is not
    ino_t ino = 0;         // the previous backup's file's inode and ctime
    struct timespec ctime {};
  };
  // Compares the world's file `from` with the previous backup's file and
  // manifest entry for rel (size, modification time, the file's bits).
  Judgement judge(const std::string& from, const std::string& rel, const struct stat* now) const;
  Status lookAt(const std::string& path, const std::string& rel, bool top, Plan* plan);
  // True when the previous backup's file holds what its manifest entry
  // says: its inode is unchanged since it was checked, or it is read now
  // and compared.
  bool stillSound(const std::string& path, const Judgement& j);
  void recordChecked(const struct stat& st);

  std::optional<PreviousBackup> previous_;
  Manifest manifest_;
  CopyMeter meter_;
  std::function<Status()> check_;

  // The hashing thread: copies waiting to be hashed, and the hashes made.
  void hashCopies();
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::pair<std::string, std::string>> to_hash_;  // rel, path of the copy
  std::vector<std::pair<std::string, std::string>> hashed_;  // rel, SHA-256
  Status hash_error_;
  bool closing_ = false;
  std::thread hasher_;
  std::map<uint64_t, CheckedInode> checked_;
  std::unordered_map<std::string, Judgement> looked_;  // by rel, from the last Look
  std::vector<VerifyProblem> damaged_;
  uint64_t linked_ = 0, copied_ = 0, copied_bytes_ = 0, reread_ = 0;
};
