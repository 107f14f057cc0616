#include "web/panel.h"

#include <gtest/gtest.h>

namespace {

TEST(WebCommandLine, OneLineOfAtMost32767Characters) {
  struct Case {
    std::string line;
    std::string want;  // empty: accepted
  } cases[] = {
      {"list", ""},
      {"say 你好", ""},
      {"", "命令为空"},
      {"say a\nstop", "命令不能包含换行或 NUL 字符"},
      {"say a\rstop", "命令不能包含换行或 NUL 字符"},
      {std::string("say a\0b", 7), "命令不能包含换行或 NUL 字符"},
      {"say \xff", "命令不是有效的 UTF-8 文本"},
      {"say \xef\xbf\xbd", ""},  // U+FFFD itself is a character
      {std::string(32767, 'x'), ""},
      {std::string(32768, 'x'), "命令过长（最多 32767 个字符）"},
      {[] {
         std::string s;
         for (int k = 0; k < 32767; ++k) s += "你";  // characters, not bytes
         return s;
       }(),
       ""},
  };
  for (const Case& c : cases) EXPECT_EQ(CheckCommandLine(c.line), c.want) << c.line.substr(0, 20);
}

}  // namespace
