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

TEST(Hex, BytesAsTwoDigitsEach) {
  const unsigned char bytes[] = {0x00, 0x0f, 0xa5, 0xff};
  EXPECT_EQ(HexLower(bytes, sizeof bytes), "000fa5ff");
  EXPECT_EQ(HexLower(bytes, 0), "");
  std::string out = "%";
  AppendHex(out, 0xab, true);
  AppendHex(out, 0x3c);
  EXPECT_EQ(out, "%AB3c");
}

TEST(WithoutJsonErrorTag, DropsOnlyALeadingTag) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"[json.exception.parse_error.101] parse error at line 1", "parse error at line 1"},
      {"no tag here", "no tag here"},
      {"[unclosed tag", "[unclosed tag"},
      {"text [not leading] here", "text [not leading] here"},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(WithoutJsonErrorTag(c.in), c.out) << c.in;
}

}  // namespace
