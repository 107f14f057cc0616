// RotatingLog: a log file of time-stamped lines (console.log, panel.log) that
// is rotated by size and by day, keeps a number of older files compressed
// with gzip, and follows an operator who moves or deletes it by hand.
#pragma once

#include <atomic>
#include <chrono>
#include <sys/types.h>

#include <condition_variable>
#include <cstdint>
#include <ctime>
#include <deque>
#include <functional>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <thread>

#include "base/fd.h"
#include "base/status.h"

/// Appends lines to a file at `path`, each as "[YYYY-MM-DD HH:MM:SS] line\n".
///
/// Rotation: before a line that would take the file past `maxBytes`, or the
/// first line of a new local day, the file is renamed to
/// "<path>.<YYYYMMDD-HHMMSS>" (the moment of the rotation; "_002", "_003", ...
/// for more in the same second), so that names sort by age, and a new file
/// starts at `path`. A thread of its own then compresses the renamed file to
/// "<path>.<YYYYMMDD-HHMMSS>.gz" (gzip, one file at a time, through a
/// temporary name, the plain file removed only once the compressed one is
/// complete) and deletes the oldest rotated files beyond `keep`. The writer
/// never waits for the compression, and no line is lost or split across
/// files: a line goes whole into the file before or after a rotation.
/// Rotated files left plain by an earlier run (ended during a compression)
/// are compressed when the next log opens.
///
/// Moved or deleted by hand (logrotate without copytruncate): at most once
/// per `checkInterval` of the clock, the file at the path is compared with
/// the one written (device and inode); when they differ, the next line goes
/// to a new file at the path.
///
/// One writer at a time in a process (the methods are not for concurrent
/// calls); the compression thread shares nothing with it but its queue.
///
/// Shared by several processes (panel.log: the supervisor, the panel and
/// every run write it): with `lockPath` set, each append takes an exclusive
/// flock on that file, looks at the path afresh (another process may have
/// rotated it or written to it), rotates when due, writes and lets go; so a
/// line never goes into a file another process has moved away. Compressions
/// take turns on a second lock (`lockPath` + "-gz"), and a rotated file that
/// another process has compressed meanwhile is left alone.
class RotatingLog {
 public:
  struct Options {
    uint64_t maxBytes = 10ull << 20;
    int keep = 14;                   // rotated files kept, compressed or not yet
    std::time_t checkInterval = 1;   // seconds between looks at the path
    mode_t mode = 0644;              // of a new file (before the umask)
    std::string lockPath;            // set: shared by several processes (see above)
    /// How long an append waits for that lock: a writer stopped while holding
    /// it (Ctrl-Z, SIGSTOP) must not stop the others. Past it the line is
    /// appended without the lock and without rotating.
    std::chrono::milliseconds lockWait{2000};
  };
  /// The wall clock in seconds; time(nullptr) unless a test injects one.
  using Clock = std::function<std::time_t()>;

  RotatingLog(std::string path, Options options, Clock clock = nullptr);
  /// Finishes the compression under way (a queued one waits for the next open).
  ~RotatingLog();
  RotatingLog(const RotatingLog&) = delete;
  RotatingLog& operator=(const RotatingLog&) = delete;

  /// Appends one line (a trailing line end is dropped), stamped with now.
  Status Append(std::string_view line);
  /// Appends lines that arrived together with one stamp and one write.
  Status AppendLines(std::span<const std::string> lines);

  /// Waits until every rotated file so far is compressed and pruned (tests, shutdown).
  void WaitForCompression();

  /// "[YYYY-MM-DD HH:MM:SS] " in local time.
  static std::string Stamp(std::time_t t);

 private:
  Status Prepare(std::time_t now, size_t bytes, bool mayRotate = true);
  Status Refresh(std::time_t now);
  void RemoveStaleTemporaries();
  Status Open(std::time_t now);
  Status Rotate(std::time_t now);
  void Compressor();
  void QueueLeftovers();

  const std::string path_;
  const Options options_;
  const Clock clock_;
  UniqueFd fd_;
  uint64_t size_ = 0;
  int day_ = -1;  // the local day (yyyymmdd) of the open file's lines
  dev_t dev_ = 0;
  ino_t ino_ = 0;
  std::time_t lastCheck_ = 0;

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::string> queue_;  // rotated files to compress, oldest first
  bool busy_ = false;
  bool stopping_ = false;
  // When the last line was written (steady clock, ns): the compressor waits
  // for a pause in the output before it starts on a file.
  std::atomic<int64_t> lastAppend_{0};
  std::thread compressor_;
};
