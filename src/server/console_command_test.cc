/*
 * Checks CheckCommand against a table of lines, each marked sendable or not with a fragment its
 * refusal must contain, then checks how CommandLength counts short texts and stray bytes.
 */
#include "server/console_command.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

namespace {

using ::testing::HasSubstr;

struct Case {
  const char* name;
  std::string line;
  bool ok;
  // Matched as a substring only when ok is false; accepted cases leave it empty.
  const char* message;  // part of the refusal
};

TEST(ConsoleCommand, OneLineOfAtMostTheServersLength) {
  // Exactly kMaxCommandLength ASCII units, so appending one more 'x' gives 32768, the count the
  // refusal names.
  const std::string max(kMaxCommandLength, 'x');
  const Case cases[] = {
      {"plain", "say hello", true, ""},
      {"empty", "", true, ""},
      {"chinese", "say 你好，世界", true, ""},
      {"longest", max, true, ""},
      {"one too many", max + "x", false, "32768 个字符"},
      {"line feed", "say a\nstop", false, "不能含回车、换行或空字符"},
      {"carriage return", "say a\rstop", false, "不能含回车、换行或空字符"},
      {"trailing line feed", "list\n", false, "不能含回车、换行或空字符"},
      {"nul", std::string("say a\0stop", 10), false, "不能含回车、换行或空字符"},
      // Three bytes, one character: the limit counts characters, not bytes.
      {"chinese at the limit", std::string(kMaxCommandLength - 4, 'x') + "你好世界", true, ""},
      {"chinese over the limit", std::string(kMaxCommandLength - 3, 'x') + "你好世界", false, "32768 个字符"},
      // Outside the BMP: two UTF-16 units, as the server counts.
      {"emoji counts twice", std::string(kMaxCommandLength - 1, 'x') + "\xF0\x9F\x98\x80", false,
       "32768 个字符"},
  };
  // Worked limits: 32763 x's plus four Chinese characters is 32767 units in 32775 bytes, accepted;
  // 32764 plus four is 32768; 32766 x's plus the four-byte sequence is also 32768.
  for (const Case& c : cases) {
    Status s = CheckCommand(c.line);
    EXPECT_EQ(s.ok(), c.ok) << c.name;
    if (!c.ok) {
      EXPECT_THAT(s.message(), HasSubstr(c.message)) << c.name;
    }
  }
}

TEST(ConsoleCommand, LengthCountsStrayBytesOnce) {
  EXPECT_EQ(CommandLength("abc"), 3u);
  EXPECT_EQ(CommandLength("你好"), 2u);
  EXPECT_EQ(CommandLength("\xF0\x9F\x98\x80"), 2u);
  // Two bytes of a three-byte sequence count as two stray bytes, not as one character.
  EXPECT_EQ(CommandLength("\xE4\xBD"), 2u);   // cut short
  EXPECT_EQ(CommandLength("\xFF\x80x"), 3u);  // not UTF-8
}

}  // namespace
