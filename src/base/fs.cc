#include "base/fs.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <memory>
#include <vector>

#include "base/fd.h"

std::string CleanPath(std::string_view path) {
  if (path.empty()) return ".";
  bool rooted = path[0] == '/';
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i < path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view elem = path.substr(i, j - i);
    i = j + 1;
    if (elem.empty() || elem == ".") continue;
    if (elem == "..") {
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(elem);
      }
      continue;
    }
    parts.push_back(elem);
  }
  std::string out = rooted ? "/" : "";
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k) out += '/';
    out += parts[k];
  }
  if (out.empty()) return ".";
  return out;
}

std::string JoinPath(std::string_view a, std::string_view b) {
  if (a.empty()) return CleanPath(b);
  if (b.empty()) return CleanPath(a);
  std::string s(a);
  s += '/';
  s += b;
  return CleanPath(s);
}

std::string DirName(std::string_view path) {
  size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return ".";
  return CleanPath(path.substr(0, slash + 1));
}

std::string BaseName(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  size_t slash = path.rfind('/');
  if (slash == std::string_view::npos || path.size() == 1) return std::string(path);
  return std::string(path.substr(slash + 1));
}

Status MkdirAll(const std::string& path, mode_t mode) {
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return Status::FromErrno("mkdir", path, ENOTDIR);
  }
  std::string parent = DirName(path);
  if (parent != path && parent != "." && parent != "/") {
    Status s = MkdirAll(parent, mode);
    if (!s.ok()) return s;
  }
  if (::mkdir(path.c_str(), mode) != 0) {
    int err = errno;
    // Another process may have made it in the meantime.
    if (err == EEXIST && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    return Status::FromErrno("mkdir", path, err);
  }
  return {};
}

Result<std::string> ReadFile(const std::string& path, int* err_no) {
  if (err_no) *err_no = 0;
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) {
    int err = errno;
    if (err_no) *err_no = err;
    return Status::FromErrno("open", path, err);
  }
  std::string data;
  struct stat st;
  if (::fstat(fd.get(), &st) == 0 && st.st_size > 0) data.reserve(static_cast<size_t>(st.st_size));
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      if (err_no) *err_no = err;
      return Status::FromErrno("read", path, err);
    }
    if (n == 0) break;
    data.append(buf, static_cast<size_t>(n));
  }
  return data;
}

Status WriteAll(int fd, std::string_view data, std::string_view path) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Status::FromErrno("write", path, errno);
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

namespace {

// The directory part of a path as written (no cleaning: ".." after a link
// must be resolved by the system, not lexically).
std::string rawDirName(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::string rawBaseName(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Where a chain of symbolic links at the path leads: a path in a resolved
// directory whose last element is no link (it may be missing). *followed
// tells whether there was a link at all.
Result<std::string> followLinks(const std::string& path, bool* followed) {
  *followed = false;
  std::string p = path;
  for (int hops = 0; hops <= 40; ++hops) {
    struct stat st;
    char buf[PATH_MAX];
    if (::lstat(p.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) {
      if (::realpath(rawDirName(p).c_str(), buf) == nullptr) return Status::FromErrno("open", p, errno);
      return JoinPath(buf, rawBaseName(p));
    }
    *followed = true;
    ssize_t n = ::readlink(p.c_str(), buf, sizeof buf);
    if (n < 0) return Status::FromErrno("readlink", p, errno);
    if (static_cast<size_t>(n) == sizeof buf) return Status::FromErrno("readlink", p, ENAMETOOLONG);
    std::string to(buf, static_cast<size_t>(n));
    if (to.empty()) return Status::FromErrno("readlink", p, ENOENT);
    if (to[0] == '/') {
      p = to;
    } else {
      if (::realpath(rawDirName(p).c_str(), buf) == nullptr) return Status::FromErrno("open", p, errno);
      p = std::string(buf) + "/" + to;
    }
  }
  return Status::FromErrno("open", path, ELOOP);
}

bool isInside(const std::string& path, const std::string& dir) {
  if (dir == "/") return true;
  return path.size() > dir.size() && path.compare(0, dir.size(), dir) == 0 && path[dir.size()] == '/';
}

// True for "<prefix><pid>-<number>", the name of a temporary file of
// ReplaceFile; *pid receives the writer's process id.
bool temporaryName(std::string_view name, std::string_view prefix, pid_t* pid) {
  if (!name.starts_with(prefix)) return false;
  name.remove_prefix(prefix.size());
  size_t dash = name.find('-');
  if (dash == 0 || dash == std::string_view::npos || dash + 1 == name.size()) return false;
  long long value = 0;
  for (size_t k = 0; k < name.size(); ++k) {
    if (k == dash) continue;
    if (name[k] < '0' || name[k] > '9') return false;
    if (k < dash) {
      if (value > 1'000'000'000) return false;
      value = value * 10 + (name[k] - '0');
    }
  }
  *pid = static_cast<pid_t>(value);
  return value > 0;
}

// Removes the temporary files of earlier replacements of base in dir whose
// writer is gone (killed between writing and renaming).
void removeStaleTemporaries(const std::string& dir, const std::string& base) {
  std::unique_ptr<DIR, int (*)(DIR*)> d(::opendir(dir.c_str()), ::closedir);
  if (!d) return;
  const std::string prefix = "." + base + ".tmp-";
  while (struct dirent* e = ::readdir(d.get())) {
    pid_t pid;
    if (!temporaryName(e->d_name, prefix, &pid)) continue;
    // A replacement by this process or a live one may be under way.
    if (pid == ::getpid() || ::kill(pid, 0) == 0 || errno != ESRCH) continue;
    ::unlinkat(::dirfd(d.get()), e->d_name, 0);
  }
}

// Gives the new file the owner and permission bits of the file it replaces.
Status keepOwnerAndMode(int fd, const struct stat& old, const std::string& tmp) {
  mode_t bits = old.st_mode & 07777;
  struct stat now;
  if (::fstat(fd, &now) != 0) return Status::FromErrno("stat", tmp, errno);
  if (now.st_uid != old.st_uid || now.st_gid != old.st_gid) {
    if (::fchown(fd, old.st_uid, old.st_gid) != 0) (void)::fchown(fd, static_cast<uid_t>(-1), old.st_gid);
    if (::fstat(fd, &now) != 0) return Status::FromErrno("stat", tmp, errno);
    // What the old group was allowed must not pass to another group.
    if (now.st_gid != old.st_gid) bits &= ~static_cast<mode_t>(S_IRWXG | S_ISGID);
  }
  if (::fchmod(fd, bits) != 0) return Status::FromErrno("chmod", tmp, errno);
  return {};
}

}  // namespace

Status ReplaceFile(const std::string& path, std::string_view content, mode_t mode,
                   const std::string& within) {
  static std::atomic<unsigned> counter{0};
  std::string target = path;
  if (!within.empty()) {
    bool followed = false;
    Result<std::string> to = followLinks(path, &followed);
    if (!to.ok()) return to.status();
    if (followed) {
      char buf[PATH_MAX];
      if (::realpath(within.c_str(), buf) == nullptr) return Status::FromErrno("open", within, errno);
      if (!isInside(*to, buf))
        return Status::Error("拒绝写入 " + path + ": 它是指向 " + std::string(buf) + " 之外的符号链接（" +
                             *to + "）");
      target = *to;
    }
  }
  std::string dir = DirName(target);
  std::string base = BaseName(target);
  removeStaleTemporaries(dir, base);
  struct stat old;
  bool keep = ::lstat(target.c_str(), &old) == 0 && S_ISREG(old.st_mode);
  std::string tmp =
      JoinPath(dir, "." + base + ".tmp-" + std::to_string(::getpid()) + "-" + std::to_string(counter++));
  // Private while being written when it takes an existing file's mode later.
  const int flags = O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW;
  UniqueFd fd(::open(tmp.c_str(), flags, keep ? 0600 : mode));
  if (!fd.valid() && errno == EEXIST) {
    // Left by an earlier process that had this process id.
    ::unlink(tmp.c_str());
    fd.reset(::open(tmp.c_str(), flags, keep ? 0600 : mode));
  }
  if (!fd.valid()) return Status::FromErrno("open", tmp, errno);
  Status s = WriteAll(fd.get(), content, tmp);
  if (s.ok() && keep) s = keepOwnerAndMode(fd.get(), old, tmp);
  if (s.ok() && ::fsync(fd.get()) != 0) s = Status::FromErrno("sync", tmp, errno);
  if (s.ok() && ::close(fd.release()) != 0) s = Status::FromErrno("close", tmp, errno);
  // renameat rather than rename: tracers that follow a path (strace -P) see it
  // as the destination of renameat only.
  if (s.ok() && ::renameat(AT_FDCWD, tmp.c_str(), AT_FDCWD, target.c_str()) != 0)
    s = Status::FromErrno("rename", target, errno);
  if (!s.ok()) {
    ::unlink(tmp.c_str());
    return s;
  }
  // Make the rename itself durable; a failure here changes nothing on disk.
  UniqueFd dfd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dfd.valid()) ::fsync(dfd.get());
  return {};
}

Status AppendLine(const std::string& path, std::string_view line) {
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644));
  if (!fd.valid()) return Status::FromErrno("open", path, errno);
  // One write call, so lines of two threads or processes never interleave.
  ssize_t n;
  do {
    n = ::write(fd.get(), line.data(), line.size());
  } while (n < 0 && errno == EINTR);
  if (n < 0) return Status::FromErrno("write", path, errno);
  return {};
}

int RenameNoReplace(const std::string& from, const std::string& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
  int err = errno;
  if (err != EINVAL && err != ENOSYS) return err;
  // A file system without the flag: the test and the rename are two steps,
  // which is safe under the locks that the callers hold.
  struct stat st;
  if (::lstat(to.c_str(), &st) == 0) return EEXIST;
  if (errno != ENOENT) return errno;
  return ::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
}

Result<bool> IsRealDir(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return false;
    return Status::FromErrno("lstat", path, errno);
  }
  if (S_ISDIR(st.st_mode)) return true;
  return Status::Error("不是文件夹（可能是符号链接），拒绝使用，请检查后删除: " + path);
}

Status MakeRealDir(const std::string& path, mode_t mode) {
  if (::mkdir(path.c_str(), mode) != 0 && errno != EEXIST) return Status::FromErrno("mkdir", path, errno);
  Result<bool> dir = IsRealDir(path);
  if (!dir.ok()) return dir.status();
  if (!*dir) return Status::FromErrno("mkdir", path, ENOENT);
  return {};
}

Status SyncDir(const std::string& path, bool whole_fs) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd.valid()) return Status::FromErrno("open", path, errno);
  if ((whole_fs ? ::syncfs(fd.get()) : ::fsync(fd.get())) != 0) return Status::FromErrno("sync", path, errno);
  return {};
}
