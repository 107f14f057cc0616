// Copying files and directory trees: content only, in the kernel where it can.
#pragma once

#include <sys/stat.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "base/reporter.h"
#include "base/status.h"

/// Copies the content of the file at src (a link is followed) into dst, which
/// is created or emptied and gets src's permission bits (never wider), and
/// whose missing parent folders are created with mode 0755. Only regular
/// files are copied: anything else (a folder, a FIFO, a device) is an error
/// and creates nothing. A dst that is a symbolic link is refused, so a copy
/// never writes through a link. Times are not carried over.
Status copyFile(const std::string& src, const std::string& dst);

/// Told of every piece of a copy as it lands: the number of bytes.
using CopyMeter = std::function<void(uint64_t bytes)>;

/// The progress of a long copy, told to a reporter once the copy has taken
/// half a second, then at most four times a second.
class CopyProgress {
 public:
  using Clock = std::chrono::steady_clock;
  /// `reporter` null: counts only.
  CopyProgress(uint64_t total, Reporter* reporter);
  /// The total is worked out by `total` only when progress is first shown
  /// (a short copy never needs it); `now` stands in for the clock in tests.
  CopyProgress(std::function<uint64_t()> total, Reporter* reporter,
               std::function<Clock::time_point()> now = Clock::now);
  void add(uint64_t bytes);
  /// Ends shown progress before other reports.
  void endLine();
  CopyMeter meter() {
    return [this](uint64_t n) { add(n); };
  }

 private:
  uint64_t total_ = 0, done_ = 0;
  std::function<uint64_t()> totalOf_;  // set until the total is known
  Reporter* reporter_;
  std::function<Clock::time_point()> now_;
  bool shown_ = false;
  Clock::time_point start_, last_;
};

/// Copies the tree under the folder src into dst: folders are created (an
/// existing one is fine) and get their source's permission bits, every other entry is copied with copyFile,
/// in byte-wise ascending name order, a folder before its entries. src itself may be a link to a folder;
/// links below it are never followed as folders, and a link to a file is copied as the file's content. The
/// first error ends the copy and is returned.
Status copyDir(const std::string& src, const std::string& dst, const CopyMeter& meter = {});

/// The bytes copyDir would copy: the sizes of the regular files under src
/// (a link at the top followed, links below it followed to files).
Result<uint64_t> treeSize(const std::string& src);

/// A file met by copyDirWith: `from` is to be put at `to`, whose parent
/// folder exists; `rel` is its path below the top of the copy ("/"-separated).
using FileStep =
    std::function<Status(const std::string& from, const std::string& to, const std::string& rel)>;
/// copyDir with the files handed to `file` instead of copyFile; `rel` is
/// put before the relative paths it is given (empty for none).
Status copyDirWith(const std::string& src, const std::string& dst, const std::string& rel,
                   const FileStep& file);

/// Copies the regular file src (a link is followed) into dst, which must not
/// exist yet (so a copy never writes into a file shared with another), as
/// copyFile does, keeping src's modification time, and starts writing it to
/// disk. *st gets the copy's status (the size copied, src's times).
Status copyFileKeepingTime(const std::string& src, const std::string& dst, const CopyMeter& meter,
                           struct stat* st);

/// Makes dst a hard link to the file `from`; false when that cannot be done
/// (another file system, the link count limit, any error).
bool linkFile(const std::string& from, const std::string& dst);

/// One entry of a folder listing, typed without following links.
struct DirEntry {
  std::string name;
  bool dir = false;
};

/// The entries of a folder ("." and ".." left out) in byte-wise ascending
/// order of their names.
Result<std::vector<DirEntry>> listDir(const std::string& path);
