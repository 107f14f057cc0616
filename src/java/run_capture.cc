/*
 * Runs a program with standard input read from /dev/null and both output streams sent to the write
 * end of one pipe. The parent then reads that pipe until end of file, and only then reaps the
 * child and turns its ending into a status. Whatever was read is returned whatever the status. The
 * parent's own copies of the write end and /dev/null are closed right after the spawn, before any
 * read.
 */
#include "java/run_capture.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/fd.h"
#include "base/output.h"
#include "base/spawn.h"

CaptureResult runCapture(const std::string& name, const std::vector<std::string>& args) {
  CaptureResult result;
  Result<Pipe> out = MakePipe();
  if (!out.ok()) {
    result.status = Status::FromErrno("pipe", name, errno);
    return result;
  }
  // The close-on-exec flag keeps this descriptor out of any other child started by the program.
  UniqueFd devnull(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  if (!devnull.valid()) {
    result.status = Status::FromErrno("open", "/dev/null", errno);
    return result;
  }
  // We ignore SIGPIPE and background threads block signals; the child starts clean.
  SpawnOptions options;
  // One write descriptor backs both standard output and standard error, so the two streams reach
  // the pipe as one sequence in the order written.
  options.fds = {
      {devnull.get(), STDIN_FILENO}, {out->write.get(), STDOUT_FILENO}, {out->write.get(), STDERR_FILENO}};
  Result<pid_t> spawned = Spawn(name, args, options);
  // Until the parent's copy of the write end is closed, read() would never return 0 and the loop
  // would never end.
  out->write.reset();
  devnull.reset();
  if (!spawned.ok()) {
    result.status = spawned.status();
    return result;
  }
  pid_t pid = *spawned;
  UniqueFd& readEnd = out->read;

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
