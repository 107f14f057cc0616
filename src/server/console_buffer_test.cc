#include "server/console_buffer.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

std::vector<std::string> numbered(int from, int to) {
  std::vector<std::string> v;
  for (int k = from; k <= to; ++k) v.push_back("line " + std::to_string(k));
  return v;
}

TEST(ConsoleBuffer, EmptyBufferYieldsNothing) {
  ConsoleBuffer b;
  EXPECT_THAT(b.Recent(20), IsEmpty());
  EXPECT_THAT(b.Since(0), IsEmpty());
  EXPECT_EQ(b.Count(), 0u);
}

TEST(ConsoleBuffer, ReadsFromPositionsOfTheCurrentWindow) {
  ConsoleBuffer b;
  for (const std::string& l : numbered(1, 5)) b.Append(l);
  EXPECT_EQ(b.Recent(20), numbered(1, 5));
  EXPECT_EQ(b.Recent(2), numbered(4, 5));
  EXPECT_EQ(b.Since(3), numbered(4, 5));
  EXPECT_THAT(b.Since(7), IsEmpty());
  EXPECT_EQ(b.Count(), 5u);
}

TEST(ConsoleBuffer, TheNewestThousandLinesStayInOrder) {
  ConsoleBuffer b;
  for (const std::string& l : numbered(1, 1001)) b.Append(l);
  EXPECT_EQ(b.Count(), 1000u);
  EXPECT_EQ(b.Since(0), numbered(2, 1001));
  EXPECT_THAT(b.Since(1000), IsEmpty());
  EXPECT_EQ(b.Recent(3), numbered(999, 1001));
  // Many laps of the ring later the window still slides one line at a time.
  for (const std::string& l : numbered(1002, 3500)) b.Append(l);
  EXPECT_EQ(b.Since(0), numbered(2501, 3500));
  EXPECT_EQ(b.Since(998), numbered(3499, 3500));
}

TEST(ConsoleBuffer, SmallCapacityDropsTheOldest) {
  ConsoleBuffer b(2);
  b.Append("a");
  b.Append("b");
  b.Append("c");
  EXPECT_THAT(b.Since(0), ElementsAre("b", "c"));
}

TEST(ConsoleBuffer, LinesAfterANumberSurviveTheWindowSliding) {
  // Three lines into a window of two, then the same line over and over: the
  // numbers still tell every new line from the ones already seen, and how
  // many above the number are gone.
  ConsoleBuffer b(2);
  EXPECT_EQ(b.Last(), 0u);
  for (const char* l : {"a", "b", "c", "x", "x", "x"}) b.Append(l);
  EXPECT_EQ(b.Last(), 6u);
  struct Row {
    uint64_t after;
    std::vector<std::string> lines;
    uint64_t skipped;
  } rows[] = {
      {0, {"x", "x"}, 4},                                         // lines 1..4 are gone
      {3, {"x", "x"}, 1},                                         // line 4 is gone
      {4, {"x", "x"}, 0}, {5, {"x"}, 0}, {6, {}, 0}, {9, {}, 0},  // a number from the future sees nothing
  };
  for (const Row& r : rows) {
    uint64_t skipped = 99;
    EXPECT_EQ(b.After(r.after, &skipped), r.lines) << r.after;
    EXPECT_EQ(skipped, r.skipped) << r.after;
  }
  b.Append("x");
  uint64_t skipped = 99;
  EXPECT_THAT(b.After(6, &skipped), ElementsAre("x"));
  EXPECT_EQ(skipped, 0u);
  // A window of nothing still numbers its lines.
  ConsoleBuffer none(0);
  none.Append("a");
  EXPECT_EQ(none.Last(), 1u);
  EXPECT_THAT(none.After(0, &skipped), IsEmpty());
  EXPECT_EQ(skipped, 1u);
}

TEST(ConsoleBuffer, SkippedNumbersAreCountedWhereverTheReaderStands) {
  // Lines 1..3, three lines that never arrived (4..6), then 7 and 8.
  ConsoleBuffer b(4);
  for (const char* l : {"a", "b", "c"}) b.Append(l);
  b.Skip(3);
  b.Append("g");
  b.Append("h");
  EXPECT_EQ(b.Last(), 8u);
  struct Row {
    uint64_t after;
    std::vector<std::string> lines;
    std::vector<uint64_t> numbers;
    uint64_t skipped;
  } rows[] = {
      {0, {"b", "c", "g", "h"}, {2, 3, 7, 8}, 4},  // line 1 left the window; 4..6 never came
      {2, {"c", "g", "h"}, {3, 7, 8}, 3},
      {3, {"g", "h"}, {7, 8}, 3},
      {5, {"g", "h"}, {7, 8}, 1},
      {6, {"g", "h"}, {7, 8}, 0},
      {7, {"h"}, {8}, 0},
      {8, {}, {}, 0},
  };
  for (const Row& r : rows) {
    uint64_t skipped = 99;
    std::vector<uint64_t> numbers{42};
    EXPECT_EQ(b.After(r.after, &skipped, &numbers), r.lines) << r.after;
    EXPECT_EQ(numbers, r.numbers) << r.after;
    EXPECT_EQ(skipped, r.skipped) << r.after;
  }
}

TEST(ConsoleBuffer, TrimLineEndRemovesOnlyTrailingLineEnds) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"abc\r\r\n", "abc"}, {"a\rb", "a\rb"},     {"", ""},
      {"\n\r\n\r", ""},     {"x\n\ry", "x\n\ry"}, {"tail \r", "tail "},
  };
  for (const Case& c : cases) EXPECT_EQ(TrimLineEnd(c.in), c.out) << c.in;
}

bool isTimeOfDay(const std::string& s) {
  if (s.size() != 8 || s[2] != ':' || s[5] != ':') return false;
  for (size_t k : {0, 1, 3, 4, 6, 7})
    if (s[k] < '0' || s[k] > '9') return false;
  return s.substr(0, 2) < "24" && s.substr(3, 2) < "60" && s.substr(6, 2) < "61";
}

TEST(ConsoleBuffer, ConsoleLogLineHasTheTimeOfDay) {
  std::string l = ConsoleLogLine("hello");
  ASSERT_EQ(l.size(), 17u);
  EXPECT_EQ(l[0], '[');
  EXPECT_TRUE(isTimeOfDay(l.substr(1, 8))) << l;
  EXPECT_EQ(l.substr(9), "] hello\n");
  // An empty line is the bracketed time, one space and a line feed.
  std::string e = ConsoleLogLine("");
  EXPECT_EQ(e.size(), 12u);
  EXPECT_EQ(e.substr(9), "] \n");
}

}  // namespace
