/*
 * Checks the record's key=value round trip and the cases that DecodeRecord refuses. A forked child
 * is also given a hostile process name to show that ReadProcessStat finds the state and start time
 * after the last ')', both while the child lives and while it is an uncollected zombie.
 */
#include "server/server_record.h"

#include <gtest/gtest.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <optional>
#include <string>

#include "server/server_process.h"

namespace {

TEST(ServerRecord, EncodesAndDecodesEveryField) {
  // link is left at 0, so the expected text has no link line.
  ServerRecord r{1234, 5678, 99, 4321, "b0f1-boot"};
  std::string text = EncodeRecord(r);
  EXPECT_EQ(text, "pid=1234\nstart=5678\nsupervisor=99\nsupervisorStart=4321\nboot=b0f1-boot\n");
  std::optional<ServerRecord> back = DecodeRecord(text);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->pid, 1234);
  EXPECT_EQ(back->start, 5678u);
  EXPECT_EQ(back->supervisor, 99);
  EXPECT_EQ(back->supervisorStart, 4321u);
  EXPECT_EQ(back->boot, "b0f1-boot");
}

TEST(ServerRecord, DecodeRefusesWhatCannotNameAServer) {
  struct Row {
    const char* text;
    bool ok;
  } rows[] = {
      {"pid=1\nstart=2\n", true},
      {"start=2\npid=1", true},                   // any order, no last line feed
      {"pid=1\nstart=2\nnoise\nx=y=z\n", false},  // "y=z" is no number
      {"pid=1\nstart=2\nnoise line\n", true},     // a line without '=' is passed over
      {"pid=1\nstart=2\nboot=\n", true},
      {"", false},
      {"pid=1\n", false},
      {"start=2\n", false},
      {"pid=0\nstart=2\n", false},
      {"pid=-5\nstart=2\n", false},
      {"pid=1\nstart=-2\n", false},
      {"pid=1x\nstart=2\n", false},
      {"pid=\nstart=2\n", false},
      {"pid=1\nstart=99999999999999999999\n", false},
  };
  for (const Row& row : rows) EXPECT_EQ(DecodeRecord(row.text).has_value(), row.ok) << row.text;
}

// A process may name itself anything, parentheses and a lone "Z" included:
// only the last ')' ends its name. An ended child not yet collected is 'Z'.
TEST(ProcessStat, ReadsTheStateAfterTheNameWhateverTheNameHolds) {
  // The parent reads /proc only after the child's byte on this pipe arrives, so the rename has
  // happened by then. The 9-character name fits the kernel's 15-character limit.
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  pid_t named = ::fork();
  ASSERT_GE(named, 0);
  if (named == 0) {
    ::prctl(PR_SET_NAME, "a) Z 1 (b");
    char c = 'x';
    (void)!::write(ready[1], &c, 1);
    ::pause();
    ::_exit(0);
  }
  char c;
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  std::optional<ProcessStat> alive = ReadProcessStat(named);
  ASSERT_TRUE(alive);
  EXPECT_NE(alive->state, 'Z');
  EXPECT_EQ(alive->start, ProcessStartTime(named));

  ::kill(named, SIGKILL);
  siginfo_t info{};
  // WNOWAIT waits for the death without collecting it, so /proc still lists the zombie with its
  // original start time.
  ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(named), &info, WEXITED | WNOWAIT), 0);
  std::optional<ProcessStat> ended = ReadProcessStat(named);
  ASSERT_TRUE(ended);
  EXPECT_EQ(ended->state, 'Z');
  EXPECT_EQ(ended->start, alive->start);
  ::waitpid(named, nullptr, 0);
  // After waitpid the entry is gone. Pid 0 is refused before /proc is read.
  EXPECT_FALSE(ReadProcessStat(named));
  EXPECT_FALSE(ReadProcessStat(0));
  ::close(ready[0]);
  ::close(ready[1]);
}

}  // namespace
