#include "ui/console_cursor.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "test_server.h"

namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// A server that repeats one line once the window is full: every new line,
// the repeats and what follows them, is still seen exactly once.
TEST(ConsoleCursor, FollowsRepeatedLinesInAFullWindow) {
  ServerManager* m = &testing_support::NewManager();  // kept, as the program's
  for (int i = 1; i <= 1100; ++i) m->logLine("line " + std::to_string(i));
  ConsoleCursor cursor(*m, m->linesAfter(0).last);
  EXPECT_THAT(cursor.Poll(), IsEmpty());
  m->logLine("tick");
  EXPECT_THAT(cursor.Poll(), ElementsAre("tick"));
  for (int i = 0; i < 1200; ++i) m->logLine("tick");
  std::vector<std::string> ticks = cursor.Poll();
  // 200 fell out of the window before the look, and the view says so.
  ASSERT_EQ(ticks.size(), 1001u);
  EXPECT_EQ(ticks.front(), "……（输出过快，200 行未显示）");
  EXPECT_EQ(ticks.back(), "tick");
  m->logLine("tick");
  EXPECT_THAT(cursor.Poll(), ElementsAre("tick"));
  m->logLine("tick");
  m->logLine("[Server] echo");
  EXPECT_THAT(cursor.Poll(), ElementsAre("tick", "[Server] echo"));
  EXPECT_THAT(cursor.Poll(), IsEmpty());
}

// A cursor from the start of a window that has slid says first how many
// lines it can no longer show.
TEST(ConsoleCursor, SaysHowManyLinesLeftTheWindowBeforeItsFirstLook) {
  ServerManager* m = &testing_support::NewManager();  // kept, as the program's
  for (int i = 1; i <= 1100; ++i) m->logLine("line " + std::to_string(i));
  ConsoleCursor cursor(*m, 0);
  std::vector<std::string> lines = cursor.Poll();
  ASSERT_EQ(lines.size(), 1001u);
  EXPECT_EQ(lines[0], "……（输出过快，100 行未显示）");
  EXPECT_EQ(lines[1], "line 101");
  EXPECT_EQ(lines.back(), "line 1100");
}

}  // namespace
