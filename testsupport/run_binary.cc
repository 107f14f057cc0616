#include "run_binary.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "fd.h"

namespace testing_support {

std::string HestrelBinary() { return HESTREL_BINARY; }

RunResult RunProgram(const std::vector<std::string>& argv, const RunOptions& options) {
  RunResult result;
  int in[2], out[2], err[2];
  if (pipe2(in, O_CLOEXEC) || pipe2(out, O_CLOEXEC) || pipe2(err, O_CLOEXEC)) return result;
  pid_t pid = fork();
  if (pid == 0) {
    dup2(in[0], 0);
    dup2(out[1], 1);
    dup2(err[1], 2);
    signal(SIGPIPE, SIG_DFL);
    for (const auto& [name, value] : options.env) {
      if (value)
        setenv(name.c_str(), value->c_str(), 1);
      else
        unsetenv(name.c_str());
    }
    if (!options.cwd.empty() && chdir(options.cwd.c_str()) != 0) _exit(126);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execvp(args[0], args.data());
    _exit(127);
  }
  close(in[0]);
  close(out[1]);
  close(err[1]);
  UniqueFd inw(in[1]), outr(out[0]), errr(err[0]);
  fcntl(inw.get(), F_SETFL, O_NONBLOCK);
  size_t written = 0;
  if (options.input.empty()) inw.reset();
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(options.timeout_seconds);
  bool killed = false;
  while (outr.valid() || errr.valid()) {
    pollfd fds[3];
    int n = 0;
    int io = -1, oo = -1, eo = -1;
    if (inw.valid()) io = n, fds[n++] = {inw.get(), POLLOUT, 0};
    if (outr.valid()) oo = n, fds[n++] = {outr.get(), POLLIN, 0};
    if (errr.valid()) eo = n, fds[n++] = {errr.get(), POLLIN, 0};
    int r = poll(fds, n, 100);
    if (r < 0 && errno != EINTR) break;
    if (!killed && std::chrono::steady_clock::now() > deadline) {
      kill(pid, SIGKILL);
      killed = true;
    }
    if (r <= 0) continue;
    if (io >= 0 && fds[io].revents) {
      ssize_t w = write(inw.get(), options.input.data() + written, options.input.size() - written);
      if (w > 0) written += static_cast<size_t>(w);
      if (w < 0 && errno != EAGAIN) inw.reset();
      if (written == options.input.size()) inw.reset();
    }
    char buf[65536];
    for (auto [idx, fd, sink] : {std::tuple{oo, &outr, &result.out}, std::tuple{eo, &errr, &result.err}}) {
      if (idx < 0 || !fds[idx].revents) continue;
      ssize_t k = read(fd->get(), buf, sizeof buf);
      if (k > 0)
        sink->append(buf, static_cast<size_t>(k));
      else if (k == 0 || errno != EINTR)
        fd->reset();
    }
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return result;
}

RunResult RunHestrel(const std::vector<std::string>& args, const RunOptions& options) {
  std::vector<std::string> argv{HestrelBinary()};
  argv.insert(argv.end(), args.begin(), args.end());
  return RunProgram(argv, options);
}

}  // namespace testing_support
