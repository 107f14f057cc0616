/*
 * Path arithmetic and file system steps on POSIX calls, each failure returned as a Status worded
 * by FromErrno. CleanPath works on the text alone, never the disk; JoinPath, DirName and BaseName
 * build on it. ReplaceFile uses them to put its temporary file beside the target, so the final
 * rename stays within one directory. The directory checks refuse symbolic links.
 */
#include "fs.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <vector>

#include "fd.h"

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
      // A ".." cancels the previous element unless that is itself "..". At the root it is dropped,
      // since "/.." is "/"; in a relative path it is kept, so "a/../../b" gives "../b".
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
  // Everything cancelled, as in "a/..", gives ".".
  if (out.empty()) return ".";
  return out;
}

std::string JoinPath(std::string_view a, std::string_view b) {
  if (a.empty()) return CleanPath(b);
  if (b.empty()) return CleanPath(a);
  std::string s(a);
  s += '/';
  s += b;
  // Joining always cleans, so ".." in b can climb out of a: JoinPath("/srv", "../etc") gives
  // "/etc".
  return CleanPath(s);
}

std::string DirName(std::string_view path) {
  size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return ".";
  // The slash stays in the substring, so DirName("/a") cleans "/" rather than the empty text,
  // which would give ".".
  return CleanPath(path.substr(0, slash + 1));
}

std::string BaseName(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  size_t slash = path.rfind('/');
  // Trailing slashes were dropped above, but a lone "/" is kept whole: BaseName("a/b/") is "b" and
  // BaseName("/") is "/".
  if (slash == std::string_view::npos || path.size() == 1) return std::string(path);
  return std::string(path.substr(slash + 1));
}

Status MkdirAll(const std::string& path, mode_t mode) {
  struct stat st;
  // An existing directory is success; any other existing file is reported as ENOTDIR.
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return Status::FromErrno("mkdir", path, ENOTDIR);
  }
  std::string parent = DirName(path);
  // Parents are made first, recursively; the recursion stops at "." or "/", which always exist, or
  // when DirName no longer shortens the path.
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
  // err_no is reset to 0 first, so the caller can tell success from, for example, ENOENT on open.
  if (err_no) *err_no = 0;
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) {
    int err = errno;
    if (err_no) *err_no = err;
    return Status::FromErrno("open", path, err);
  }
  std::string data;
  struct stat st;
  // The size only reserves memory; the loop reads until end of file, so a file that grows or
  // reports size 0 is still read whole.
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
    // write may take less than it was given; the loop sends the rest.
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

Status ReplaceFile(const std::string& path, std::string_view content, mode_t mode) {
  // The process id and counter keep the temporary names of concurrent calls apart, within this
  // process and across processes.
  static std::atomic<unsigned> counter{0};
  std::string dir = DirName(path);
  std::string tmp = JoinPath(
      dir, "." + BaseName(path) + ".tmp-" + std::to_string(::getpid()) + "-" + std::to_string(counter++));
  // O_NOFOLLOW refuses a symbolic link planted at the temporary name.
  UniqueFd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, mode));
  if (!fd.valid()) return Status::FromErrno("open", tmp, errno);
  Status s = WriteAll(fd.get(), content, tmp);
  if (s.ok() && ::fsync(fd.get()) != 0) s = Status::FromErrno("sync", tmp, errno);
  // close is checked, since some file systems report a failed write only there.
  if (s.ok() && ::close(fd.release()) != 0) s = Status::FromErrno("close", tmp, errno);
  // rename replaces path in one step, so readers see either the old content or the new, never a
  // partial file.
  if (s.ok() && ::rename(tmp.c_str(), path.c_str()) != 0) s = Status::FromErrno("rename", path, errno);
  // On any failure the temporary file is removed and path is left as it was.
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
  // Returns 0 or an errno value, not a Status; with RENAME_NOREPLACE an existing target fails with
  // EEXIST instead of being replaced.
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
  int err = errno;
  // EINVAL or ENOSYS means the flag or the call is unsupported; any other error is final.
  if (err != EINVAL && err != ENOSYS) return err;
  // A file system without the flag: the test and the rename are two steps,
  // which is safe under the locks that the callers hold.
  struct stat st;
  // lstat counts a symbolic link at the target, even a dangling one, as existing.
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
  // lstat does not follow links, so a symbolic link is refused even when it points to a directory.
  return Status::Error("不是文件夹（可能是符号链接），拒绝使用，请检查后删除: " + path);
}

Status MakeRealDir(const std::string& path, mode_t mode) {
  // EEXIST is let through so that the check below decides whether what exists is a real directory.
  if (::mkdir(path.c_str(), mode) != 0 && errno != EEXIST) return Status::FromErrno("mkdir", path, errno);
  Result<bool> dir = IsRealDir(path);
  if (!dir.ok()) return dir.status();
  // IsRealDir gives false only for ENOENT, meaning the path vanished between the mkdir and the
  // check.
  if (!*dir) return Status::FromErrno("mkdir", path, ENOENT);
  return {};
}

Status SyncDir(const std::string& path, bool whole_fs) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd.valid()) return Status::FromErrno("open", path, errno);
  // whole_fs syncs the whole file system that holds path, not only the directory itself.
  if ((whole_fs ? ::syncfs(fd.get()) : ::fsync(fd.get())) != 0) return Status::FromErrno("sync", path, errno);
  return {};
}
