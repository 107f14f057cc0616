#include "ui/console_cursor.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// A server that repeats one line once the window is full: every new line,
// the repeats and what follows them, is still seen exactly once.
TEST(ConsoleCursor, FollowsRepeatedLinesInAFullWindow) {
  ServerManager* m = new ServerManager;  // never destroyed, as the program's
  for (int i = 1; i <= 1100; ++i) m->logLine("line " + std::to_string(i));
  ConsoleCursor cursor(*m, m->linesAfter(0).last);
  EXPECT_THAT(cursor.Poll(), IsEmpty());
  m->logLine("tick");
  EXPECT_THAT(cursor.Poll(), ElementsAre("tick"));
  for (int i = 0; i < 1200; ++i) m->logLine("tick");
  std::vector<std::string> ticks = cursor.Poll();
  EXPECT_EQ(ticks.size(), 1000u);  // 200 fell out of the window before the look
  m->logLine("tick");
  EXPECT_THAT(cursor.Poll(), ElementsAre("tick"));
  m->logLine("tick");
  m->logLine("[Server] echo");
  EXPECT_THAT(cursor.Poll(), ElementsAre("tick", "[Server] echo"));
  EXPECT_THAT(cursor.Poll(), IsEmpty());
}

}  // namespace
