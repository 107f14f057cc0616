/*
 * Builds the paths of the workspace's run/ folder and takes or inspects the locks kept there.
 * LockStart polls LockFile's exclusive flock on start.lock. LockSupervisor holds an
 * open-file-description lock on supervisor.lock, which SupervisorAlive tests without taking it.
 * Both kinds of lock end when their descriptor closes, so the returned UniqueFd must be kept alive
 * for as long as the lock is needed.
 */
#include "workspace/run_files.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/fs.h"

RunFiles RunFilesOf(const std::string& root) {
  RunFiles f;
  f.dir = JoinPath(root, "run");
  f.supervisorLock = JoinPath(f.dir, "supervisor.lock");
  f.startLock = JoinPath(f.dir, "start.lock");
  f.socket = JoinPath(f.dir, "server.sock");
  f.record = JoinPath(f.dir, "server.pid");
  f.savingOff = JoinPath(f.dir, "saving-off");
  return f;
}

Status EnsureRunDir(const RunFiles& files) {
  if (Status s = MkdirAll(files.dir, 0700); !s.ok()) return s;
  // The socket inside is reachable only through this directory.
  if (::chmod(files.dir.c_str(), 0700) != 0) return Status::FromErrno("chmod", files.dir, errno);
  return {};
}

namespace {

UniqueFd openLockFile(const std::string& path) {
  // O_CLOEXEC keeps a launched program from inheriting the descriptor, which would hold the lock
  // past this process.
  return UniqueFd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
}

struct flock wholeFile(short type) {
  struct flock fl;
  // The struct is zeroed because l_start and l_len of 0 cover the whole file, and l_pid must be 0
  // for the F_OFD_ commands.
  std::memset(&fl, 0, sizeof fl);
  fl.l_type = type;
  fl.l_whence = SEEK_SET;
  return fl;
}

}  // namespace

bool SupervisorAlive(const RunFiles& files) {
  UniqueFd fd(::open(files.supervisorLock.c_str(), O_RDONLY | O_CLOEXEC));
  // Only a lock file that is not there says that no supervisor lives.
  if (!fd.valid()) return errno != ENOENT && errno != ENOTDIR;
  struct flock fl = wholeFile(F_WRLCK);
  // A query that fails counts as held, as does an open that fails for a reason other than absence,
  // such as EACCES.
  if (::fcntl(fd.get(), F_OFD_GETLK, &fl) != 0) return true;
  return fl.l_type != F_UNLCK;
}

Result<UniqueFd> LockFile(const std::string& path, bool nonblocking) {
  UniqueFd fd = openLockFile(path);
  if (!fd.valid()) return Status::FromErrno("open", path, errno);
  for (;;) {
    if (::flock(fd.get(), LOCK_EX | (nonblocking ? LOCK_NB : 0)) == 0) return fd;
    if (errno == EINTR) continue;
    // With nonblocking, a held lock gives an invalid fd instead of an error, and LockStart reads
    // that as busy.
    if (errno == EWOULDBLOCK) return UniqueFd();
    return Status::FromErrno("flock", path, errno);
  }
}

Result<UniqueFd> LockStart(const RunFiles& files, int wait_ms) {
  if (Status s = EnsureRunDir(files); !s.ok()) return s;
  // Retries every 20 ms until waited reaches wait_ms: with 3000 that is up to 151 tries, with 0
  // just one.
  for (int waited = 0;; waited += 20) {
    Result<UniqueFd> fd = LockFile(files.startLock, true);
    if (!fd.ok() || fd->valid()) return fd;
    if (waited >= wait_ms) return Status::Error(kStartLockBusy);
    ::usleep(20000);
  }
}

Result<UniqueFd> LockSupervisor(const RunFiles& files) {
  UniqueFd fd = openLockFile(files.supervisorLock);
  if (!fd.valid()) return Status::FromErrno("open", files.supervisorLock, errno);
  // An open-file-description lock: it belongs to this descriptor alone and
  // ends with it, also when the process is killed.
  struct flock fl = wholeFile(F_WRLCK);
  while (::fcntl(fd.get(), F_OFD_SETLKW, &fl) != 0) {
    if (errno != EINTR) return Status::FromErrno("lock", files.supervisorLock, errno);
  }
  return fd;
}
