#include "base/text.h"

#include <gtest/gtest.h>

namespace {

TEST(EqualFoldAscii, FoldsOnlyAsciiLetters) {
  struct Case {
    std::string_view a, b;
    bool equal;
  } cases[] = {
      {"", "", true},
      {"y", "Y", true},
      {"Paper", "pAPER", true},
      {"n", "no", false},
      {"[", "{", false},                // 0x5B and 0x7B differ by the case bit but are no letters
      {"@", "`", false},                // likewise 0x40 and 0x60
      {"\xc3\x89", "\xc3\xa9", false},  // É and é: other bytes must match exactly
  };
  for (const Case& c : cases) {
    EXPECT_EQ(EqualFoldAscii(c.a, c.b), c.equal) << c.a << " / " << c.b;
    EXPECT_EQ(EqualFoldAscii(c.b, c.a), c.equal) << c.b << " / " << c.a;
  }
}

}  // namespace
