/*
 * Tests Spawn against /bin/sh and /bin/true. One run checks that descriptors land at the numbers
 * asked for and that the child gets the given argv[0], working directory and environment. A table
 * checks that each failing step comes back as an error whose message starts with the expected
 * prefix.
 */
#include "base/spawn.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "base/fd.h"

namespace {

// The exit status of a spawned child, or -1 when it did not exit normally.
int waitExit(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string readAll(int fd) {
  std::string out;
  char buf[512];
  // Reads until end of file, which comes only once every copy of the pipe's write end is closed,
  // the child's copies included.
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
  return out;
}

TEST(Spawn, PlacesDescriptorsSetsTheDirectoryAndArgv0) {
  Result<Pipe> out = MakePipe();
  ASSERT_TRUE(out.ok());
  SpawnOptions options;
  // The same write end is placed twice, at 1 and at 5; Spawn's high copies then start at max(3, 1
  // + 1, 5 + 1) = 6, above both targets.
  options.fds = {{out->write.get(), 1}, {out->write.get(), 5}};
  options.dir = "/";
  options.arg0 = "renamed";
  options.env = std::vector<std::string>{"ONLY=this"};
  Result<pid_t> pid = Spawn("/bin/sh", {"-c", "echo \"$0 $(pwd) $ONLY\"; echo five >&5"}, options);
  ASSERT_TRUE(pid.ok()) << pid.status().message();
  // Our own write end must be closed before reading, or readAll would never see end of file; the
  // child's copies at 1 and 5 last until it exits.
  out->write.reset();
  std::string text = readAll(out->read.get());
  EXPECT_EQ(waitExit(*pid), 0);
  EXPECT_EQ(text, "renamed / this\nfive\n");
}

TEST(Spawn, EveryFailingStepIsAnError) {
  struct Row {
    const char* name;
    std::string program;
    SpawnOptions options;
    std::string error;
  } rows[] = {
      {"missing program", "hestrel-no-such-program", {}, "exec hestrel-no-such-program"},
      {"missing directory", "/bin/true", {.dir = "/nonexistent/dir"}, "exec /bin/true"},
      {"placing at a negative number", "/bin/true", {.fds = {{0, -1}}}, "exec /bin/true"},
      {"a descriptor we do not have", "/bin/true", {.fds = {{987, 1}}}, "dup"},
  };
  for (const Row& row : rows) {
    Result<pid_t> pid = Spawn(row.program, {}, row.options);
    ASSERT_FALSE(pid.ok()) << row.name;
    // rfind(prefix, 0) == 0 is a starts-with test. A missing directory fails inside the spawn and
    // reads "exec /bin/true: ...", while a descriptor we lack fails earlier at the dup, worded
    // "dup: ..." with no path.
    EXPECT_EQ(pid.status().message().rfind(row.error, 0), 0u) << row.name << ": " << pid.status().message();
  }
}

}  // namespace
