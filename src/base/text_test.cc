/*
 * Table tests for EqualFoldAscii, the hex helpers, WithoutJsonErrorTag and EscapeControls; each
 * case spells out the input and the exact expected output.
 */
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
    // Each pair is checked both ways round, since each side is folded on its own.
    EXPECT_EQ(EqualFoldAscii(c.b, c.a), c.equal) << c.b << " / " << c.a;
  }
}

TEST(Hex, BytesAsTwoDigitsEach) {
  const unsigned char bytes[] = {0x00, 0x0f, 0xa5, 0xff};
  EXPECT_EQ(HexLower(bytes, sizeof bytes), "000fa5ff");
  // Zero bytes give the empty text.
  EXPECT_EQ(HexLower(bytes, 0), "");
  std::string out = "%";
  // Each AppendHex call picks its own case, so one string can mix "AB" and "3c".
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

// Cases cover a plain path, multibyte text, an OSC sequence, C0 controls with an embedded NUL, the
// two-byte C1 CSI, invalid and truncated bytes, and U+FFFD itself.
TEST(EscapeControls, OnlyWhatATerminalWouldObeyIsEscaped) {
  struct Case {
    std::string in, out;
  } const cases[] = {
      {"world/region/r.0.0.mca", "world/region/r.0.0.mca"},
      {"世界 100%\\a", "世界 100%\\a"},
      {"\x1b]0;owned\x07x", "\\x1b]0;owned\\x07x"},
      {std::string("a\0b\nc\x7f", 6), "a\\x00b\\x0ac\\x7f"},
      {"csi \xc2\x9b"
       "2J",
       "csi \\xc2\\x9b2J"},  // U+009B, the one-byte CSI
      {"raw \x9b\xff", "raw \\x9b\\xff"},
      {"cut \xe4\xb8", "cut \\xe4\\xb8"},
      {"\xef\xbf\xbd", "\xef\xbf\xbd"},  // U+FFFD itself is printable
  };
  // The message prints the expected text, which is already escaped and so prints as plain
  // characters.
  for (const Case& c : cases) EXPECT_EQ(EscapeControls(c.in), c.out) << c.out;
}
