/*
 * Runs a callback in a forked child whose standard input is a file holding the given text and
 * whose output and error go to files in a temporary directory. After reaping the child, the parent
 * reads those files back.
 */
#include "run_forked.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "workspace.h"

namespace testing_support {

namespace {

constexpr int kReturnedStatus = 213;

}  // namespace

ForkResult RunForked(const std::string& input, const std::function<void()>& fn) {
  ForkResult result;
  TempDir dir;
  WriteText(dir / "in", input);
  pid_t pid = ::fork();
  if (pid == 0) {
    int in = ::open((dir / "in").c_str(), O_RDONLY);
    int out = ::open((dir / "out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    int err = ::open((dir / "err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (in < 0 || out < 0 || err < 0) ::_exit(126);
    ::dup2(in, 0);
    ::dup2(out, 1);
    ::dup2(err, 2);
    ::close(in);
    ::close(out);
    ::close(err);
    fn();
    // The marker status 213 tells the parent that fn returned; the parent turns it into returned
    // with status 0, so a fn that itself exits with 213 looks the same.
    std::exit(kReturnedStatus);
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  if (result.status == kReturnedStatus) {
    result.returned = true;
    result.status = 0;
  }
  result.out = ReadText(dir / "out").value_or("");
  result.err = ReadText(dir / "err").value_or("");
  return result;
}

}  // namespace testing_support
