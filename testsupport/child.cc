/*
 * Runs `body` in a forked child whose standard input, output and error are files in a temporary
 * directory, then collects the exit status and both outputs once it ends.
 */
#include "child.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "workspace.h"

namespace testing_support {

RunResult RunInChild(const std::function<void()>& body, const std::string& input) {
  RunResult result;
  TempDir dir;
  // Input and output go through files, so that nothing can block the child.
  std::string in = dir / "in", out = dir / "out", err = dir / "err";
  WriteText(in, input);
  pid_t pid = fork();
  if (pid == 0) {
    int i = open(in.c_str(), O_RDONLY);
    int o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    dup2(i, 0), dup2(o, 1), dup2(e, 2);
    body();
    std::exit(0);
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // A normal exit gives its code; a child ended by a signal gives 128 plus the signal number, so
  // SIGKILL (9) gives 137.
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  result.out = ReadText(out).value_or("");
  result.err = ReadText(err).value_or("");
  return result;
}

}  // namespace testing_support
