#include "ui/console_cursor.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using Lines = std::vector<std::string>;

TEST(ConsoleCursor, LinesAfterOverlap) {
  struct Row {
    const char* name;
    Lines before, now, fresh;
  } rows[] = {
      {"nothing seen yet", {}, {"a", "b"}, {"a", "b"}},
      {"unchanged", {"a", "b", "c"}, {"a", "b", "c"}, {}},
      {"grown without sliding", {"a", "b"}, {"a", "b", "c", "d"}, {"c", "d"}},
      {"slid by two", {"a", "b", "c", "d"}, {"c", "d", "e", "f"}, {"e", "f"}},
      {"slid by one with repeats", {"x", "x", "y"}, {"x", "y", "x"}, {"x"}},
      {"slid past everything seen", {"a", "b"}, {"c", "d"}, {"c", "d"}},
      {"the largest overlap wins", {"a", "b", "a", "b"}, {"a", "b", "a", "b", "c"}, {"c"}},
      {"overlap longer than now is no overlap", {"a", "b", "c"}, {"b"}, {"b"}},
  };
  for (const Row& row : rows) EXPECT_EQ(linesAfterOverlap(row.before, row.now), row.fresh) << row.name;
}

}  // namespace
