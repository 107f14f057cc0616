// A server that only floods its standard output: FLOOD_LINES lines (default
// 2000000) shaped like a game server's log, written through an 8 KiB buffer
// as a JVM's buffered stream would. Its arguments are ignored, so it can
// stand in for the Java command. When FLOOD_STATS names a file, it writes
// "<wall ns> <blocked ns>" there at the end: the time from its first to its
// last write, and the part of it spent inside write() waiting for the reader.
// FLOOD_LINE_BYTES (default 0) pads every line to that many bytes; with
// FLOOD_STAY=1 it then waits for "stop" (or the end) on standard input, as a
// server that keeps running.
#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

int64_t nowNs() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return int64_t{ts.tv_sec} * 1000000000 + ts.tv_nsec;
}

int64_t blocked = 0;

void writeAll(const char* p, size_t n) {
  while (n > 0) {
    int64_t t0 = nowNs();
    ssize_t w = ::write(STDOUT_FILENO, p, n);
    blocked += nowNs() - t0;
    if (w < 0) std::exit(1);
    p += w;
    n -= static_cast<size_t>(w);
  }
}

}  // namespace

int main() {
  const char* env = std::getenv("FLOOD_LINES");
  long lines = env ? std::atol(env) : 2000000;
  const char* width = std::getenv("FLOOD_LINE_BYTES");
  size_t pad = width ? static_cast<size_t>(std::atol(width)) : 0;
  if (pad > 8000) pad = 8000;
  char buf[8192];
  size_t used = 0;
  int64_t start = nowNs();
  for (long i = 0; i < lines; ++i) {
    char line[8192];
    int n = std::snprintf(line, sizeof line,
                          "[Server thread/INFO]: Preparing spawn area: chunk %ld of the flood, %ld%% done\n",
                          i, i * 100 / lines);
    if (static_cast<size_t>(n) < pad) {
      std::memset(line + n - 1, '.', pad - static_cast<size_t>(n));
      n = static_cast<int>(pad);
      line[n - 1] = '\n';
    }
    if (used + static_cast<size_t>(n) > sizeof buf) {
      writeAll(buf, used);
      used = 0;
    }
    std::memcpy(buf + used, line, static_cast<size_t>(n));
    used += static_cast<size_t>(n);
  }
  writeAll(buf, used);
  int64_t wall = nowNs() - start;
  if (const char* stats = std::getenv("FLOOD_STATS")) {
    if (FILE* f = std::fopen(stats, "w")) {
      std::fprintf(f, "%lld %lld\n", static_cast<long long>(wall), static_cast<long long>(blocked));
      std::fclose(f);
    }
  }
  const char* stay = std::getenv("FLOOD_STAY");
  if (stay && std::strcmp(stay, "1") == 0) {
    char in[256];
    while (std::fgets(in, sizeof in, stdin))
      if (std::strncmp(in, "stop", 4) == 0) break;
  }
  return 0;
}
