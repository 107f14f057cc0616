#include "java/run_capture.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/fd.h"
#include "base/output.h"

extern char** environ;

namespace {

// Owns a posix_spawn_file_actions_t for the length of one start.
class FileActions {
 public:
  FileActions() { posix_spawn_file_actions_init(&actions_); }
  ~FileActions() { posix_spawn_file_actions_destroy(&actions_); }
  FileActions(const FileActions&) = delete;
  FileActions& operator=(const FileActions&) = delete;
  posix_spawn_file_actions_t* get() { return &actions_; }

 private:
  posix_spawn_file_actions_t actions_;
};

class SpawnAttr {
 public:
  SpawnAttr() { posix_spawnattr_init(&attr_); }
  ~SpawnAttr() { posix_spawnattr_destroy(&attr_); }
  SpawnAttr(const SpawnAttr&) = delete;
  SpawnAttr& operator=(const SpawnAttr&) = delete;
  posix_spawnattr_t* get() { return &attr_; }

 private:
  posix_spawnattr_t attr_;
};

}  // namespace

CaptureResult runCapture(const std::string& name, const std::vector<std::string>& args) {
  CaptureResult result;
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    result.status = Status::FromErrno("pipe", name, errno);
    return result;
  }
  UniqueFd readEnd(fds[0]), writeEnd(fds[1]);

  FileActions actions;
  posix_spawn_file_actions_addopen(actions.get(), STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(actions.get(), writeEnd.get(), STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(actions.get(), writeEnd.get(), STDERR_FILENO);
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 34))
  // Descriptors that a library opened without close-on-exec stay ours too.
  posix_spawn_file_actions_addclosefrom_np(actions.get(), STDERR_FILENO + 1);
#endif

  // We ignore SIGPIPE and background threads block signals; the child starts clean.
  SpawnAttr attr;
  sigset_t defaults, mask;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  sigemptyset(&mask);
  posix_spawnattr_setsigdefault(attr.get(), &defaults);
  posix_spawnattr_setsigmask(attr.get(), &mask);
  posix_spawnattr_setflags(attr.get(), POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(name.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  pid_t pid;
  int err = ::posix_spawnp(&pid, name.c_str(), actions.get(), attr.get(), argv.data(), environ);
  writeEnd.reset();
  if (err != 0) {
    result.status = Status::FromErrno("exec", name, err);
    return result;
  }

  char buf[16384];
  for (;;) {
    ssize_t n = ::read(readEnd.get(), buf, sizeof buf);
    if (n > 0) {
      result.output.append(buf, static_cast<size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      break;
    }
  }
  readEnd.reset();

  int wstatus = 0;
  pid_t w;
  do {
    w = ::waitpid(pid, &wstatus, 0);
  } while (w < 0 && errno == EINTR);
  if (w < 0) {
    result.status = Status::FromErrno("wait", name, errno);
  } else if (WIFEXITED(wstatus) && WEXITSTATUS(wstatus) != 0) {
    result.status = Status::Error(Sprintf("exit status %d", WEXITSTATUS(wstatus)));
  } else if (WIFSIGNALED(wstatus)) {
    result.status = Status::Error(Sprintf("killed by signal %d", WTERMSIG(wstatus)));
  }
  return result;
}
