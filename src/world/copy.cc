#include "world/copy.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>
#include <vector>

#include "base/fd.h"
#include "base/fs.h"

namespace {

Status copyError(const std::string& src, const std::string& dst, int err) {
  return Status::Error("copy " + src + " to " + dst + ": " + std::strerror(err));
}

// Opens a regular file for reading. O_NONBLOCK keeps a FIFO from blocking the
// open; it is cleared again once the file is known to be a regular one.
// Its permission bits go to *mode, its status to *status.
Result<UniqueFd> openSource(const std::string& src, mode_t* mode, struct stat* status = nullptr) {
  UniqueFd in(::open(src.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (!in.valid()) return Status::FromErrno("open", src, errno);
  struct stat st;
  if (::fstat(in.get(), &st) != 0) return Status::FromErrno("stat", src, errno);
  if (!S_ISREG(st.st_mode)) return Status::Error("不是普通文件，无法复制: " + src);
  if (::fcntl(in.get(), F_SETFL, O_RDONLY) != 0) return Status::FromErrno("fcntl", src, errno);
  *mode = st.st_mode & 0777;
  if (status != nullptr) *status = st;
  return in;
}

// The bytes by read and write, from the current offsets on.
Status copyByReadWrite(int in, int out, const std::string& src, const std::string& dst,
                       const CopyMeter& meter) {
  std::vector<char> buf(1 << 17);
  for (;;) {
    ssize_t n = ::read(in, buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Status::FromErrno("read", src, errno);
    }
    if (n == 0) return {};
    Status s = WriteAll(out, std::string_view(buf.data(), static_cast<size_t>(n)), dst);
    if (!s.ok()) return s;
    if (meter) meter(static_cast<uint64_t>(n));
  }
}

// The piece copied at once: the kernel copies a whole file in one call, but
// a copy that shows its progress does so a few times a second.
constexpr size_t kWholeFile = size_t{1} << 30;
constexpr size_t kMeteredPiece = size_t{16} << 20;

Status copyBytes(int in, int out, const std::string& src, const std::string& dst, const CopyMeter& meter) {
  // The kernel copies inside the page cache (or shares the blocks) without a
  // trip through user space. Some file systems report no support, or report 0
  // bytes for files whose size they do not know (procfs); both start over
  // with read and write while nothing has been copied yet.
  bool copied = false;
  for (;;) {
    ssize_t n = ::copy_file_range(in, nullptr, out, nullptr, meter ? kMeteredPiece : kWholeFile, 0);
    if (n > 0) {
      copied = true;
      if (meter) meter(static_cast<uint64_t>(n));
      continue;
    }
    if (n == 0) {
      if (copied) return {};
      break;
    }
    int err = errno;
    if (err == EINTR) continue;
    bool unsupported = err == EXDEV || err == ENOSYS || err == EOPNOTSUPP || err == EINVAL || err == EPERM ||
                       err == EBADF || err == ETXTBSY;
    if (copied || !unsupported) return copyError(src, dst, err);
    break;
  }
  return copyByReadWrite(in, out, src, dst, meter);
}

// Copies an opened source into dst, whose parent exists, with the source's
// permission bits: a file no other user may read stays so in the copy. The
// file is created without them for others, so it is never wider meanwhile.
Status copyOpened(int in, mode_t mode, const std::string& src, const std::string& dst,
                  const CopyMeter& meter = {}) {
  UniqueFd out(::open(dst.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, mode & 0700));
  if (!out.valid()) return Status::FromErrno("open", dst, errno);
  if (::fchmod(out.get(), mode) != 0) return Status::FromErrno("chmod", dst, errno);
  return copyBytes(in, out.get(), src, dst, meter);
}

// A file met by the walk: its parent in dst has just been made.
Status copyWalkedFile(const std::string& src, const std::string& dst, const CopyMeter& meter) {
  mode_t mode;
  Result<UniqueFd> in = openSource(src, &mode);
  if (!in.ok()) return in.status();
  return copyOpened(in->get(), mode, src, dst, meter);
}

// A folder is made owner-only; it gets the source's bits once it is filled
// (a read-only source folder could not be filled otherwise).
Status makeDir(const std::string& path) {
  if (::mkdir(path.c_str(), 0700) == 0) return {};
  int err = errno;
  struct stat st;
  if (err == EEXIST && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
  if (err == ENOENT) return MkdirAll(path);
  return Status::FromErrno("mkdir", path, err);
}

}  // namespace

Result<std::vector<DirEntry>> listDir(const std::string& path) {
  DIR* d = ::opendir(path.c_str());
  if (d == nullptr) return Status::FromErrno("open", path, errno);
  std::vector<DirEntry> entries;
  int err = 0;
  for (;;) {
    errno = 0;
    struct dirent* e = ::readdir(d);
    if (e == nullptr) {
      err = errno;
      break;
    }
    if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
    DirEntry entry{e->d_name, e->d_type == DT_DIR};
    if (e->d_type == DT_UNKNOWN) {
      struct stat st;
      if (::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
        err = errno;
        ::closedir(d);
        return Status::FromErrno("lstat", JoinPath(path, entry.name), err);
      }
      entry.dir = S_ISDIR(st.st_mode);
    }
    entries.push_back(std::move(entry));
  }
  ::closedir(d);
  if (err != 0) return Status::FromErrno("read dir", path, err);
  // std::string compares as unsigned bytes.
  std::sort(entries.begin(), entries.end(),
            [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; });
  return entries;
}

namespace {

Status walk(const std::string& src, const std::string& dst, const std::string& rel, const CopyMeter& meter,
            const FileStep& file) {
  Result<std::vector<DirEntry>> entries = listDir(src);
  if (!entries.ok()) return entries.status();
  for (const DirEntry& e : *entries) {
    std::string from = src + "/" + e.name;
    std::string to = dst + "/" + e.name;
    std::string path = rel.empty() ? e.name : rel + "/" + e.name;
    if (!e.dir) {
      if (Status s = file ? file(from, to, path) : copyWalkedFile(from, to, meter); !s.ok()) return s;
      continue;
    }
    struct stat st;
    if (::lstat(from.c_str(), &st) != 0) return Status::FromErrno("lstat", from, errno);
    Status s = makeDir(to);
    if (s.ok()) s = walk(from, to, path, meter, file);
    if (s.ok() && ::chmod(to.c_str(), st.st_mode & 0777) != 0) s = Status::FromErrno("chmod", to, errno);
    if (!s.ok()) return s;
  }
  return {};
}

}  // namespace

Status copyFile(const std::string& src, const std::string& dst) {
  mode_t mode;
  Result<UniqueFd> in = openSource(src, &mode);
  if (!in.ok()) return in.status();
  if (Status s = MkdirAll(DirName(dst)); !s.ok()) return s;
  return copyOpened(in->get(), mode, src, dst);
}

namespace {

Status copyTree(const std::string& src, const std::string& dst, const std::string& rel,
                const CopyMeter& meter, const FileStep& file) {
  // The top is followed when it is a link, so a world folder that is a link
  // to another disk is copied like the folder it names.
  struct stat st;
  if (::stat(src.c_str(), &st) != 0) return Status::FromErrno("stat", src, errno);
  if (!S_ISDIR(st.st_mode)) {
    if (file) {
      if (Status s = MkdirAll(DirName(dst)); !s.ok()) return s;
      return file(src, dst, rel);
    }
    mode_t mode;
    Result<UniqueFd> in = openSource(src, &mode);
    if (!in.ok()) return in.status();
    if (Status s = MkdirAll(DirName(dst)); !s.ok()) return s;
    return copyOpened(in->get(), mode, src, dst, meter);
  }
  std::string to = CleanPath(dst);
  if (Status s = MkdirAll(DirName(to)); !s.ok()) return s;
  if (Status s = makeDir(to); !s.ok()) return s;
  if (Status s = walk(CleanPath(src), to, rel, meter, file); !s.ok()) return s;
  if (::chmod(to.c_str(), st.st_mode & 0777) != 0) return Status::FromErrno("chmod", to, errno);
  return {};
}

uint64_t sizeBelow(const std::string& dir, Status* error) {
  Result<std::vector<DirEntry>> entries = listDir(dir);
  if (!entries.ok()) {
    *error = entries.status();
    return 0;
  }
  uint64_t total = 0;
  for (const DirEntry& e : *entries) {
    std::string path = dir + "/" + e.name;
    if (e.dir) {
      total += sizeBelow(path, error);
      if (!error->ok()) return 0;
      continue;
    }
    struct stat st;
    // What copyFile would copy: the file a link names; anything else fails
    // there and counts for nothing here.
    if (::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) total += static_cast<uint64_t>(st.st_size);
  }
  return total;
}

}  // namespace

Result<uint64_t> treeSize(const std::string& src) {
  struct stat st;
  if (::stat(src.c_str(), &st) != 0) return Status::FromErrno("stat", src, errno);
  if (!S_ISDIR(st.st_mode)) return S_ISREG(st.st_mode) ? static_cast<uint64_t>(st.st_size) : 0;
  Status error;
  uint64_t total = sizeBelow(CleanPath(src), &error);
  if (!error.ok()) return error;
  return total;
}

Status copyDir(const std::string& src, const std::string& dst, const CopyMeter& meter) {
  return copyTree(src, dst, "", meter, {});
}

Status copyDirWith(const std::string& src, const std::string& dst, const std::string& rel,
                   const FileStep& file) {
  return copyTree(src, dst, rel, {}, file);
}

Status copyFileKeepingTime(const std::string& src, const std::string& dst, const CopyMeter& meter,
                           struct stat* st) {
  mode_t mode;
  Result<UniqueFd> in = openSource(src, &mode, st);
  if (!in.ok()) return in.status();
  UniqueFd out(::open(dst.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode & 0700));
  if (!out.valid()) return Status::FromErrno("open", dst, errno);
  if (::fchmod(out.get(), mode) != 0) return Status::FromErrno("chmod", dst, errno);
  if (Status s = copyBytes(in->get(), out.get(), src, dst, meter); !s.ok()) return s;
  // Starts writing the copy to disk now, while the next file is copied,
  // rather than all at once when the backup is flushed at its end.
  ::sync_file_range(out.get(), 0, 0, SYNC_FILE_RANGE_WRITE);
  const struct timespec times[2] = {st->st_atim, st->st_mtim};
  if (::futimens(out.get(), times) != 0) return Status::FromErrno("set time", dst, errno);
  // What was copied, should the file have changed meanwhile.
  if (::fstat(out.get(), st) != 0) return Status::FromErrno("stat", dst, errno);
  return {};
}

bool linkFile(const std::string& from, const std::string& dst) {
  return ::link(from.c_str(), dst.c_str()) == 0;
}

CopyProgress::CopyProgress(uint64_t total, Reporter* reporter)
    : total_(total), reporter_(reporter), now_(Clock::now), start_(now_()) {}

CopyProgress::CopyProgress(std::function<uint64_t()> total, Reporter* reporter,
                           std::function<Clock::time_point()> now)
    : totalOf_(std::move(total)), reporter_(reporter), now_(std::move(now)), start_(now_()) {}

void CopyProgress::add(uint64_t bytes) {
  done_ += bytes;
  if (!reporter_) return;
  auto now = now_();
  if (now - start_ < std::chrono::milliseconds(500) ||
      (shown_ && now - last_ < std::chrono::milliseconds(250)))
    return;
  last_ = now;
  shown_ = true;
  if (totalOf_) total_ = std::exchange(totalOf_, nullptr)();
  std::chrono::duration<double> elapsed = now - start_;
  reporter_->Progress(done_, total_, elapsed.count());
}

void CopyProgress::endLine() {
  if (shown_) reporter_->EndProgress();
  shown_ = false;
}
