// Start-up cost: runs each command line in turn, ROUNDS times over
// (alternating, so that a noisy moment hits all of them), and prints the
// median wall time of each in milliseconds, one per line, in the order given.
//
//   startup_bench ROUNDS 'prog arg...' 'prog arg...' ...
// Words are split at spaces; standard output and error go to /dev/null.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

extern char** environ;

namespace {

double nowMs() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec * 1e3 + ts.tv_nsec / 1e6;
}

double runOnce(const std::vector<std::string>& words) {
  std::vector<char*> argv;
  for (const std::string& w : words) argv.push_back(const_cast<char*>(w.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  double t0 = nowMs();
  pid_t pid;
  if (posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ) != 0) {
    std::fprintf(stderr, "cannot start %s\n", argv[0]);
    std::exit(1);
  }
  int status;
  waitpid(pid, &status, 0);
  double t = nowMs() - t0;
  posix_spawn_file_actions_destroy(&fa);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::fprintf(stderr, "%s failed\n", argv[0]);
    std::exit(1);
  }
  return t;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: startup_bench ROUNDS 'command' ...\n");
    return 2;
  }
  int rounds = std::atoi(argv[1]);
  std::vector<std::vector<std::string>> commands;
  for (int k = 2; k < argc; ++k) {
    std::istringstream in(argv[k]);
    std::vector<std::string> words;
    for (std::string w; in >> w;) words.push_back(w);
    commands.push_back(words);
  }
  std::vector<std::vector<double>> times(commands.size());
  for (int r = 0; r < 20; ++r)  // warm-up
    for (const auto& c : commands) runOnce(c);
  for (int r = 0; r < rounds; ++r)
    for (size_t k = 0; k < commands.size(); ++k) times[k].push_back(runOnce(commands[k]));
  for (auto& t : times) {
    std::sort(t.begin(), t.end());
    size_t n = t.size();
    std::printf("%.3f\n", n % 2 ? t[n / 2] : (t[n / 2 - 1] + t[n / 2]) / 2);
  }
  return 0;
}
