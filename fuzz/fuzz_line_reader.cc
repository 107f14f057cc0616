// The prompt reader's line splitting: lines joined back with their line
// feeds give the input again (minus carriage returns before line feeds).
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <thread>

#include "base/line_reader.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  // The first byte picks a small buffer so that the limit is reached often.
  size_t cap = 2 + data[0] % 64;
  std::string input(reinterpret_cast<const char*>(data + 1), size - 1);
  int fds[2];
  if (pipe(fds) != 0) return 0;
  std::thread writer([&] {
    (void)!write(fds[1], input.data(), input.size());
    close(fds[1]);
  });
  LineReader reader(fds[0], cap, cap);
  std::string line, joined;
  LineReader::Outcome last;
  while ((last = reader.Next(&line)) == LineReader::Outcome::Line) {
    if (line.size() >= cap) std::abort();
    if (line.find('\n') != std::string::npos) std::abort();
    joined += line;
  }
  std::string expect;
  for (size_t i = 0; i < input.size(); ++i) {
    if (input[i] == '\n') continue;
    if (input[i] == '\r' && (i + 1 == input.size() || input[i + 1] == '\n')) continue;
    expect += input[i];
  }
  if (last == LineReader::Outcome::End && joined != expect) std::abort();
  close(fds[0]);
  writer.join();
  return 0;
}
