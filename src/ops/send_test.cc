#include "ops/send.h"

#include <gtest/gtest.h>

#include "recording_reporter.h"
#include "server/console_command.h"

namespace {

using testing_support::FakeServer;

// One rule for the page and the console, each in its own words; a refused
// line never reaches the server.
TEST(SendOp, OneRuleForEveryFrontEnd) {
  const std::string emoji = "\xF0\x9F\x98\x80";  // one code point, two UTF-16 units
  struct Case {
    std::string line;
    std::string page;     // CommandRefusal; "" sends
    std::string console;  // SendConsoleCommand's refusal; "" sends
  };
  std::string notOneLine = "命令只能是一行，不能含回车、换行或空字符；未发送";
  for (const Case& c : std::vector<Case>{
           {"list", "", ""},
           {"say 你好", "", ""},
           {"say \xef\xbf\xbd", "", ""},  // U+FFFD itself is a character
           {"", "命令为空", ""},          // the server passes over an empty line
           {"say a\nstop", "命令不能包含换行或 NUL 字符", notOneLine},
           {"say a\rstop", "命令不能包含换行或 NUL 字符", notOneLine},
           {std::string("say a\0b", 7), "命令不能包含换行或 NUL 字符", notOneLine},
           {"say \xff", "命令不是有效的 UTF-8 文本", "命令不是有效的 UTF-8 文本；未发送"},
           {"say \xe4\xbd", "命令不是有效的 UTF-8 文本", "命令不是有效的 UTF-8 文本；未发送"},
           {std::string(kMaxCommandLength, 'x'), "", ""},
           {std::string(kMaxCommandLength - 2, 'x') + emoji, "", ""},
           // The server counts UTF-16 units, so a character outside the BMP
           // counts twice: 32767 code points are one unit too many.
           {std::string(kMaxCommandLength - 1, 'x') + emoji, "命令过长（最多 32767 个字符）",
            "命令过长（32768 个字符），服务器一行最多接受 32767 个字符；未发送"},
           {std::string(kMaxCommandLength + 1, 'x'), "命令过长（最多 32767 个字符）",
            "命令过长（32768 个字符），服务器一行最多接受 32767 个字符；未发送"},
       }) {
    std::string shown = c.line.substr(0, 12);
    EXPECT_EQ(CommandRefusal(c.line), c.page) << shown;
    FakeServer server;
    Status s = SendConsoleCommand(server, c.line);
    EXPECT_EQ(s.ok() ? "" : s.message(), c.console) << shown;
    EXPECT_EQ(server.sent, s.ok() ? std::vector<std::string>{c.line} : std::vector<std::string>{}) << shown;
  }
}

}  // namespace
