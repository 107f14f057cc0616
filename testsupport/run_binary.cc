/*
 * Runs a program with its three standard streams on pipes, feeding the given input and collecting
 * output in one poll loop until both output pipes close, then reaps the child. The child's
 * environment is ours merged with the options' overrides, and a PATH given there also decides
 * where a bare program name is found. At the deadline the child gets SIGKILL, but reading goes on
 * until the pipes end, so the status then becomes 128 + 9 = 137.
 */
#include "run_binary.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <map>

extern char** environ;

#include "base/fd.h"

namespace testing_support {

std::string HestrelBinary() { return HESTREL_BINARY; }

RunResult RunProgram(const std::vector<std::string>& argv, const RunOptions& options) {
  RunResult result;
  int in[2], out[2], err[2];
  // If any pipe cannot be made, the result keeps status -1 and empty output.
  if (pipe2(in, O_CLOEXEC) || pipe2(out, O_CLOEXEC) || pipe2(err, O_CLOEXEC)) return result;
  // The child is started with posix_spawn, not fork: the test process has
  // threads (the HTTPS server, for one), and a forked child that allocates
  // before exec can block forever on a lock another thread held.
  std::map<std::string, std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string kv = *e;
    size_t eq = kv.find('=');
    if (eq != std::string::npos) env[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  // A nullopt value removes the variable, e.g. {"HOME", nullopt} drops HOME even though this
  // process has it.
  for (const auto& [name, value] : options.env) {
    if (value)
      env[name] = *value;
    else
      env.erase(name);
  }
  std::vector<std::string> envStrings;
  for (const auto& [name, value] : env) envStrings.push_back(name + "=" + value);
  std::vector<char*> envp;
  for (auto& kv : envStrings) envp.push_back(kv.data());
  envp.push_back(nullptr);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The pipes are close-on-exec, but dup2 clears that flag on the copies at 0, 1 and 2, so only
  // those reach the program.
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err[1], 2);
  if (!options.cwd.empty()) posix_spawn_file_actions_addchdir_np(&actions, options.cwd.c_str());
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t defaults, mask;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  // The child starts with no blocked signals and SIGPIPE at its default action, whatever this
  // process set for itself.
  sigemptyset(&mask);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setsigmask(&attr, &mask);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  // A PATH given for the child is the one its program is looked up in.
  pid_t pid = -1;
  int spawnErr;
  {
    auto it = env.find("PATH");
    // posix_spawnp would search this process's PATH, so the child's PATH is walked here; an empty
    // entry means the current directory, e.g. ":/bin" tries ./prog, then /bin/prog. When nothing
    // matches, the bare name is passed on unchanged.
    if (it != env.end() && argv[0].find('/') == std::string::npos) {
      std::string found;
      size_t pos = 0;
      const std::string& path = it->second;
      while (pos <= path.size()) {
        size_t colon = path.find(':', pos);
        if (colon == std::string::npos) colon = path.size();
        std::string dir = path.substr(pos, colon - pos);
        std::string cand = (dir.empty() ? "." : dir) + "/" + argv[0];
        if (access(cand.c_str(), X_OK) == 0) {
          found = cand;
          break;
        }
        pos = colon + 1;
      }
      spawnErr = posix_spawn(&pid, found.empty() ? argv[0].c_str() : found.c_str(), &actions, &attr, args.data(),
                             envp.data());
    } else {
      spawnErr = posix_spawnp(&pid, argv[0].c_str(), &actions, &attr, args.data(), envp.data());
    }
  }
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (spawnErr != 0) {
    close(in[0]), close(in[1]), close(out[0]), close(out[1]), close(err[0]), close(err[1]);
    result.status = 127;
    return result;
  }
  close(in[0]);
  close(out[1]);
  close(err[1]);
  UniqueFd inw(in[1]), outr(out[0]), errr(err[0]);
  // A non-blocking write end keeps the loop from stalling on a child that is not reading, so its
  // output is still drained.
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
    // The 100 ms poll timeout lets the deadline be checked while the child is silent.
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
      // An error other than EAGAIN, such as the child having closed its input, ends writing.
      if (w < 0 && errno != EAGAIN) inw.reset();
      if (written == options.input.size()) inw.reset();
    }
    char buf[65536];
    for (auto [idx, fd, sink] : {std::tuple{oo, &outr, &result.out}, std::tuple{eo, &errr, &result.err}}) {
      if (idx < 0 || !fds[idx].revents) continue;
      ssize_t k = read(fd->get(), buf, sizeof buf);
      // End of file or a read error closes that pipe. The loop ends once both output pipes are
      // closed, which can happen before the child exits, so waitpid then blocks.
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
