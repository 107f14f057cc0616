/*
 * Runs real commands through runCapture and checks several behaviours. Standard output and
 * standard error come back merged in order. A non-zero exit becomes "exit status N" and keeps the
 * output. A missing program's error names it. The child gets an empty standard input and only
 * descriptors 0 to 2. SIGPIPE is back to its default in the child even when this process ignores
 * it.
 */
#include "java/run_capture.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <string>

#include "base/fd.h"

namespace {

TEST(RunCapture, MergesBothStreamsInTheOrderWritten) {
  CaptureResult r = runCapture("sh", {"-c", "echo one; echo two >&2; echo three; echo four >&2"});
  EXPECT_TRUE(r.status.ok()) << r.status.message();
  EXPECT_EQ(r.output, "one\ntwo\nthree\nfour\n");
}

TEST(RunCapture, NonZeroExitIsAnErrorAndKeepsTheOutput) {
  CaptureResult r = runCapture("sh", {"-c", "echo partial; exit 3"});
  EXPECT_EQ(r.status.message(), "exit status 3");
  EXPECT_EQ(r.output, "partial\n");
}

TEST(RunCapture, MissingProgramIsAStartError) {
  CaptureResult r = runCapture("hestrel-no-such-command", {});
  EXPECT_FALSE(r.status.ok());
  EXPECT_NE(r.status.message().find("hestrel-no-such-command"), std::string::npos) << r.status.message();
  EXPECT_EQ(r.output, "");
}

TEST(RunCapture, ChildReadsEmptyInputAndGetsNoneOfOurDescriptors) {
  // A descriptor of ours without close-on-exec must still not reach the child.
  UniqueFd leaky(::open("/dev/null", O_RDONLY));
  ASSERT_TRUE(leaky.valid());
  // `cat` returns at once only if standard input is empty. `ls /proc/$$/fd` lists the shell's
  // descriptors, which must be exactly 0, 1 and 2, even though `leaky` lacks close-on-exec.
  CaptureResult r = runCapture("sh", {"-c", "cat; ls /proc/$$/fd"});
  EXPECT_TRUE(r.status.ok()) << r.status.message();
  EXPECT_EQ(r.output, "0\n1\n2\n");
}

TEST(RunCapture, ChildGetsSigpipeBackToDefault) {
  // The old handler is restored right after the run, so later tests are unaffected.
  auto old = ::signal(SIGPIPE, SIG_IGN);
  CaptureResult r = runCapture("grep", {"^SigIgn:", "/proc/self/status"});
  ::signal(SIGPIPE, old);
  ASSERT_TRUE(r.status.ok()) << r.status.message();
  // SIGPIPE is signal 13: bit 12 of the mask, the 0x1000 digit.
  std::string mask = r.output.substr(r.output.find_first_not_of(" \t", 7));
  unsigned long long bits = std::stoull(mask, nullptr, 16);
  EXPECT_EQ(bits & (1ull << (SIGPIPE - 1)), 0u) << r.output;
}

}  // namespace
