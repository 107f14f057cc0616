// A server that prints FLOOD_RATE lines per second (default 5000) for
// FLOOD_SECONDS seconds (default 10), each stamped with the wall-clock time
// it was written at (CLOCK_REALTIME, ns), in batches of one millisecond, then
// waits for "stop" on standard input. With FLOOD_STATS naming a file it
// writes "<lines> <blocked ns>" there: the time spent inside write(), which
// is how long the reader held the server up.
#include <time.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

int64_t clockNs(clockid_t id) {
  timespec ts;
  clock_gettime(id, &ts);
  return int64_t{ts.tv_sec} * 1000000000 + ts.tv_nsec;
}

}  // namespace

int main() {
  const char* rateEnv = std::getenv("FLOOD_RATE");
  const char* secondsEnv = std::getenv("FLOOD_SECONDS");
  long rate = rateEnv ? std::atol(rateEnv) : 5000;
  long seconds = secondsEnv ? std::atol(secondsEnv) : 10;
  long total = rate * seconds;
  std::printf("Done (0.100s)! For help, type \"help\"\n");
  std::fflush(stdout);
  int64_t start = clockNs(CLOCK_MONOTONIC);
  int64_t blocked = 0;
  long sent = 0;
  std::string batch;
  while (sent < total) {
    // Every line due by now, written at once.
    int64_t elapsed = clockNs(CLOCK_MONOTONIC) - start;
    long due = std::min<long>(total, static_cast<long>(elapsed * rate / 1000000000) + 1);
    batch.clear();
    int64_t stamp = clockNs(CLOCK_REALTIME);
    for (; sent < due; ++sent) {
      char line[160];
      int n = std::snprintf(line, sizeof line, "[Server thread/INFO]: paced %ld at %lld\n", sent,
                            static_cast<long long>(stamp));
      batch.append(line, static_cast<size_t>(n));
    }
    const char* p = batch.data();
    size_t left = batch.size();
    int64_t t0 = clockNs(CLOCK_MONOTONIC);
    while (left > 0) {
      ssize_t w = ::write(STDOUT_FILENO, p, left);
      if (w < 0) return 1;
      p += w;
      left -= static_cast<size_t>(w);
    }
    blocked += clockNs(CLOCK_MONOTONIC) - t0;
    usleep(1000);
  }
  std::printf("flood done\n");
  std::fflush(stdout);
  if (const char* stats = std::getenv("FLOOD_STATS")) {
    if (FILE* f = std::fopen(stats, "w")) {
      std::fprintf(f, "%ld %lld\n", sent, static_cast<long long>(blocked));
      std::fclose(f);
    }
  }
  char in[256];
  while (std::fgets(in, sizeof in, stdin))
    if (std::strncmp(in, "stop", 4) == 0) return 0;
  return 0;
}
