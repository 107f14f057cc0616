#include "base/log_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <optional>
#include <thread>
#include <tuple>
#include <vector>

#include "base/clock.h"
#include "base/fs.h"
#include "base/thread.h"

namespace {

int DayOf(std::time_t t) {
  std::tm tm;
  localtime_r(&t, &tm);
  return (tm.tm_year + 1900) * 10000 + (tm.tm_mon + 1) * 100 + tm.tm_mday;
}

bool Exists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

bool Digits(std::string_view s, size_t n) {
  return s.size() == n && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// A rotated file's name after "<base>.": "YYYYMMDD-HHMMSS", "_002", "_003",
// ... for more in the same second, ".gz" once compressed. The sort key, or nothing
// for any other name.
struct Rotated {
  std::string name;
  std::string stamp;
  long counter = 1;
  bool compressed = false;
};

std::optional<Rotated> ParseRotated(std::string_view base, std::string_view name) {
  if (name.size() <= base.size() + 1 || name.substr(0, base.size()) != base || name[base.size()] != '.')
    return std::nullopt;
  std::string_view rest = name.substr(base.size() + 1);
  Rotated r;
  r.name = name;
  if (rest.size() > 3 && rest.substr(rest.size() - 3) == ".gz") {
    r.compressed = true;
    rest.remove_suffix(3);
  }
  if (rest.size() < 15 || !Digits(rest.substr(0, 8), 8) || rest[8] != '-' || !Digits(rest.substr(9, 6), 6))
    return std::nullopt;
  r.stamp = rest.substr(0, 15);
  rest.remove_prefix(15);
  if (!rest.empty()) {
    if (rest[0] != '_' || rest.size() < 4 || rest.size() > 7 || !Digits(rest.substr(1), rest.size() - 1))
      return std::nullopt;
    r.counter = std::stol(std::string(rest.substr(1)));
  }
  return r;
}

// The rotated files of the log at path, oldest first.
std::vector<Rotated> ListRotated(const std::string& path) {
  std::vector<Rotated> out;
  std::string dir = DirName(path), base = BaseName(path);
  DIR* d = ::opendir(dir.c_str());
  if (!d) return out;
  while (dirent* e = ::readdir(d))
    if (std::optional<Rotated> r = ParseRotated(base, e->d_name)) out.push_back(*r);
  ::closedir(d);
  std::sort(out.begin(), out.end(), [](const Rotated& a, const Rotated& b) {
    return std::tie(a.stamp, a.counter, a.compressed) < std::tie(b.stamp, b.counter, b.compressed);
  });
  return out;
}

// src to src.gz through a temporary file; src is removed once the
// compressed copy is complete and on disk.
Status Compress(const std::string& src) {
  std::string dst = src + ".gz", tmp = dst + ".tmp";
  UniqueFd in(::open(src.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!in.valid()) return Status::FromErrno("open", src, errno);
  struct stat st;
  if (::fstat(in.get(), &st) != 0) return Status::FromErrno("stat", src, errno);
  ::unlink(tmp.c_str());
  int outFd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (outFd < 0) return Status::FromErrno("open", tmp, errno);
  ::fchmod(outFd, st.st_mode & 0777);
  UniqueFd syncFd(::dup(outFd));
  gzFile gz = ::gzdopen(outFd, "wb1");
  if (!gz) {
    ::close(outFd);
    ::unlink(tmp.c_str());
    return Status::Error("gzip " + tmp + ": 无法开始压缩");
  }
  std::vector<char> buf(128 << 10);
  Status failed;
  for (;;) {
    ssize_t n = ::read(in.get(), buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      failed = Status::FromErrno("read", src, errno);
      break;
    }
    if (n == 0) break;
    if (::gzwrite(gz, buf.data(), static_cast<unsigned>(n)) != n) {
      failed = Status::Error("gzip " + tmp + ": 写入失败");
      break;
    }
  }
  if (::gzclose(gz) != Z_OK && failed.ok()) failed = Status::Error("gzip " + tmp + ": 写入失败");
  if (failed.ok() && (!syncFd.valid() || ::fsync(syncFd.get()) != 0)) failed = Status::FromErrno("fsync", tmp, errno);
  if (failed.ok() && ::rename(tmp.c_str(), dst.c_str()) != 0) failed = Status::FromErrno("rename", tmp, errno);
  if (!failed.ok()) {
    ::unlink(tmp.c_str());
    return failed;
  }
  ::unlink(src.c_str());
  return {};
}

// Holds an exclusive flock on path (created 0600) while it lives; invalid
// when the lock file cannot be opened or, with `wait`, the lock is not had
// within it (the caller goes on without it).
UniqueFd LockExclusive(const std::string& path,
                       std::optional<std::chrono::milliseconds> wait = std::nullopt) {
  UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!fd.valid()) return fd;
  auto deadline = std::chrono::steady_clock::now() + wait.value_or(std::chrono::milliseconds(0));
  while (::flock(fd.get(), wait ? LOCK_EX | LOCK_NB : LOCK_EX) != 0) {
    if (errno == EINTR) continue;
    if (!wait || errno != EWOULDBLOCK || std::chrono::steady_clock::now() >= deadline) return UniqueFd();
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return fd;
}

}  // namespace

RotatingLog::RotatingLog(std::string path, Options options, Clock clock)
    : path_(std::move(path)), options_(options), clock_(clock ? std::move(clock) : [] { return std::time(nullptr); }) {
  QueueLeftovers();
  busy_ = true;  // until the compressor has removed stale temporaries
  compressor_ = StartSignalFreeThread([this] { Compressor(); });
}

RotatingLog::~RotatingLog() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  compressor_.join();
}

std::string RotatingLog::Stamp(std::time_t t) { return "[" + FormatLocalTime(t, "%Y-%m-%d %H:%M:%S") + "] "; }

Status RotatingLog::Append(std::string_view line) {
  std::string one(line);
  return AppendLines(std::span<const std::string>(&one, 1));
}

Status RotatingLog::AppendLines(std::span<const std::string> lines) {
  if (lines.empty()) return {};
  std::time_t now = clock_();
  std::string stamp = Stamp(now), text;
  for (const std::string& l : lines) {
    std::string_view line = l;
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    text += stamp;
    text += line;
    text += '\n';
  }
  UniqueFd lock;
  bool mayRotate = true;
  if (!options_.lockPath.empty()) {
    lock = LockExclusive(options_.lockPath, options_.lockWait);
    // Without the lock another writer may be rotating: the line goes into
    // the file at the path as it is, rotated by a writer that has the lock.
    mayRotate = lock.valid();
    if (Status s = Refresh(now); !s.ok()) return s;
  }
  if (Status s = Prepare(now, text.size(), mayRotate); !s.ok()) return s;
  lastAppend_.store(std::chrono::steady_clock::now().time_since_epoch().count(), std::memory_order_relaxed);
  Status s = WriteAll(fd_.get(), text, path_);
  size_ += text.size();
  return s;
}

Status RotatingLog::Open(std::time_t now) {
  fd_.reset(::open(path_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, options_.mode));
  if (!fd_.valid()) return Status::FromErrno("open", path_, errno);
  struct stat st;
  if (::fstat(fd_.get(), &st) != 0) return Status::FromErrno("stat", path_, errno);
  size_ = static_cast<uint64_t>(st.st_size);
  // A file that already holds lines holds those of the day it was last written.
  day_ = DayOf(size_ > 0 ? st.st_mtime : now);
  dev_ = st.st_dev;
  ino_ = st.st_ino;
  lastCheck_ = now;
  return {};
}

// Shared: what other processes did since our last line (under the lock).
Status RotatingLog::Refresh(std::time_t now) {
  if (!fd_.valid()) return {};
  struct stat st;
  if (::stat(path_.c_str(), &st) != 0 || st.st_dev != dev_ || st.st_ino != ino_) return Open(now);
  size_ = static_cast<uint64_t>(st.st_size);
  lastCheck_ = now;
  return {};
}

Status RotatingLog::Prepare(std::time_t now, size_t bytes, bool mayRotate) {
  if (!fd_.valid()) {
    if (Status s = Open(now); !s.ok()) return s;
  } else if (now - lastCheck_ >= options_.checkInterval || now < lastCheck_) {
    lastCheck_ = now;
    struct stat st;
    // Moved or deleted by hand: a new file at the path, not lines into the moved one.
    if (::stat(path_.c_str(), &st) != 0 || st.st_dev != dev_ || st.st_ino != ino_)
      if (Status s = Open(now); !s.ok()) return s;
  }
  int today = DayOf(now);
  if (size_ == 0) day_ = today;
  if (mayRotate && size_ > 0 && (day_ != today || size_ + bytes > options_.maxBytes)) return Rotate(now);
  return {};
}

Status RotatingLog::Rotate(std::time_t now) {
  std::string name = path_ + "." + FormatLocalTime(now, "%Y%m%d-%H%M%S");
  // "_002" sorts after both "" and ".gz" of the same second.
  for (int n = 2; Exists(name) || Exists(name + ".gz"); ++n) {
    char counter[16];
    std::snprintf(counter, sizeof counter, "_%03d", n);
    name = path_ + "." + FormatLocalTime(now, "%Y%m%d-%H%M%S") + counter;
  }
  if (::rename(path_.c_str(), name.c_str()) != 0) {
    // Gone meanwhile: a new file. Otherwise the lines go on into this one
    // rather than anywhere else.
    if (errno == ENOENT) return Open(now);
    day_ = DayOf(now);
    return {};
  }
  if (Status s = Open(now); !s.ok()) return s;
  {
    std::lock_guard<std::mutex> lock(mu_);
    queue_.push_back(name);
  }
  cv_.notify_all();
  return {};
}

void RotatingLog::QueueLeftovers() {
  std::string dir = DirName(path_);
  for (const Rotated& r : ListRotated(path_))
    if (!r.compressed) queue_.push_back(JoinPath(dir, r.name));
}

// Temporary files of a compression cut short (with the compressions' lock
// held, when shared: no other process is compressing).
void RotatingLog::RemoveStaleTemporaries() {
  std::string dir = DirName(path_), base = BaseName(path_);
  if (DIR* d = ::opendir(dir.c_str())) {
    std::vector<std::string> stale;
    while (dirent* e = ::readdir(d)) {
      std::string_view name = e->d_name;
      if (name.size() > 7 && name.substr(name.size() - 7) == ".gz.tmp" &&
          ParseRotated(base, name.substr(0, name.size() - 4)))
        stale.push_back(JoinPath(dir, std::string(name)));
    }
    ::closedir(d);
    for (const std::string& s : stale) ::unlink(s.c_str());
  }
}

void RotatingLog::Compressor() {
  // Compression is the log's least urgent work: on a busy machine the
  // server's output and its pump come first (a nice value is per thread on
  // Linux). A file waiting its turn is only a plain file a while longer.
  (void)::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), 19);
  std::string turns = options_.lockPath.empty() ? "" : options_.lockPath + "-gz";
  {
    UniqueFd held = turns.empty() ? UniqueFd() : LockExclusive(turns);
    RemoveStaleTemporaries();
  }
  std::unique_lock<std::mutex> lock(mu_);
  busy_ = false;
  cv_.notify_all();
  for (;;) {
    cv_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
    if (stopping_) return;
    std::string file = queue_.front();
    queue_.pop_front();
    busy_ = true;
    // A burst of output (a flood of lines) goes first: the compression waits
    // for a pause of 200 ms, at most 30 s, so that a burst is never slowed by
    // it and steady output still gets its files compressed.
    auto waitedSince = std::chrono::steady_clock::now();
    while (!stopping_ && std::chrono::steady_clock::now() - waitedSince < std::chrono::seconds(30)) {
      auto since = std::chrono::steady_clock::now().time_since_epoch() -
                   std::chrono::steady_clock::duration(lastAppend_.load(std::memory_order_relaxed));
      if (since >= std::chrono::milliseconds(200)) break;
      cv_.wait_for(lock, std::chrono::milliseconds(200) - since);
    }
    if (stopping_) {  // left plain: the next writer's log compresses it
      busy_ = false;
      cv_.notify_all();
      return;
    }
    lock.unlock();
    UniqueFd held = turns.empty() ? UniqueFd() : LockExclusive(turns);
    // A file that cannot be compressed stays plain; it still counts as kept.
    // One that another process has compressed meanwhile is gone.
    if (Exists(file)) Compress(file);
    std::vector<Rotated> rotated = ListRotated(path_);
    std::string dir = DirName(path_);
    for (size_t k = 0; k + static_cast<size_t>(std::max(options_.keep, 0)) < rotated.size(); ++k)
      ::unlink(JoinPath(dir, rotated[k].name).c_str());
    held.reset();
    lock.lock();
    busy_ = false;
    cv_.notify_all();
  }
}

void RotatingLog::WaitForCompression() {
  std::unique_lock<std::mutex> lock(mu_);
  cv_.wait(lock, [&] { return (queue_.empty() && !busy_) || stopping_; });
}
