// Typing commands into the console views in a real terminal (tmux) while the
// Java test server talks.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <regex>
#include <sstream>
#include <string>
#include <thread>

#include "installed_server.h"
#include "run_binary.h"
#include "test_server.h"
#include "tmux.h"

namespace {

using namespace std::chrono_literals;

using ::testing::HasSubstr;
using testing_support::InstalledServer;
using testing_support::ReadText;
using testing_support::RunHestrel;
using testing_support::RunResult;
using testing_support::TestServerOptions;
using testing_support::TmuxSession;
using testing_support::WaitFor;

const char kPrompt[] = "请输入编号: ";
const char kMenuHeader[] = "  ---------- 控制台（回车返回菜单） ----------";
const char kMenuHint[] = "  输入命令后回车发送给服务器；直接回车返回菜单。";
const char kConsoleHint[] = "  输入命令后回车发送给服务器；直接回车、Ctrl-C 或 Ctrl-D 退出。";

class ConsoleTerminal : public ::testing::Test {
 protected:
  void SetUp() override {
    RunResult r = run({"start"});
    ASSERT_EQ(r.status, 0) << r.err;
    ASSERT_TRUE(WaitFor([&] { return consoleLog().find("] Done (") != std::string::npos; }, 20s));
  }
  RunResult run(const std::vector<std::string>& args) {
    return RunHestrel(args, {.env = {{"HESTREL_HOME", ws_.home()}}});
  }
  TmuxSession::Options inWorkspace() {
    TmuxSession::Options o;
    o.env = {{"HESTREL_HOME", ws_.home()}, {"LANG", "C.UTF-8"}};
    o.width = 100;
    return o;
  }
  std::string consoleLog() { return ReadText(ws_.home() + "/logs/console.log").value_or(""); }
  std::string received() { return ReadText(ws_.home() + "/servers/received.txt").value_or(""); }
  bool serverRuns() { return run({"status"}).out.find("服务器运行中") != std::string::npos; }

  // Every line of the pane that holds server chatter holds nothing else:
  // typed text never ran into it.
  static void expectChatterUngarbled(const std::string& screen) {
    static const std::regex kClean(R"(^  chatter \d+$)");
    std::istringstream lines(screen);
    int seen = 0;
    for (std::string line; std::getline(lines, line);) {
      if (line.find("chatter") == std::string::npos || line == "> chatter 15") continue;
      ++seen;
      EXPECT_TRUE(std::regex_match(line, kClean)) << "garbled line: [" << line << "]";
    }
    EXPECT_GT(seen, 0);
  }

  static TestServerOptions recording() {
    TestServerOptions o;
    o.commandLog = "received.txt";
    return o;
  }
  InstalledServer ws_{recording()};
};

TEST_F(ConsoleTerminal, TypingInTheMenuViewWhileTheServerFloods) {
  TmuxSession term({testing_support::HestrelBinary()}, inWorkspace());
  ASSERT_TRUE(term.ok());
  ASSERT_TRUE(term.WaitFor(kPrompt));
  term.TypeLine("5");
  ASSERT_TRUE(term.WaitFor(kMenuHint)) << term.Capture();
  EXPECT_EQ(term.Count(kMenuHeader), 1);
  // From the view itself: the server talks every 15 ms from now on.
  term.TypeLine("chatter 15");
  ASSERT_TRUE(term.WaitFor("  chatter 20")) << term.Capture();
  // Typed in pieces while lines keep arriving, a wide character included,
  // then edited: the line sent is the one on the screen.
  term.Type("say 你好");
  std::this_thread::sleep_for(150ms);
  term.Type(" wor");
  std::this_thread::sleep_for(150ms);
  term.Type("ldx");
  term.Press({"BSpace"});
  std::this_thread::sleep_for(150ms);
  term.Press({"Enter"});
  ASSERT_TRUE(term.WaitFor("  [Server] 你好 world")) << term.Capture();
  term.TypeLine("list");
  ASSERT_TRUE(term.WaitFor("  There are 0 of a max of 20 players online: ")) << term.Capture();
  // Later lines go on arriving after the answers.
  std::string screen = term.Capture();
  int after = std::stoi(screen.substr(screen.rfind("  chatter ") + 10)) + 10;
  ASSERT_TRUE(term.WaitFor("  chatter " + std::to_string(after))) << term.Capture();
  screen = term.Capture();
  expectChatterUngarbled(screen);
  // The typed lines stay whole above their answers.
  EXPECT_THAT(screen, HasSubstr("\n> say 你好 world\n"));
  EXPECT_THAT(screen, HasSubstr("\n> list\n"));
  EXPECT_EQ(received(), "chatter 15\nsay 你好 world\nlist\n");
  // Ctrl-C returns to the menu, and so does an empty line; the menu goes on.
  term.Press({"C-c"});
  ASSERT_TRUE(term.WaitFor(kPrompt, 2)) << term.Capture();
  term.TypeLine("5");
  ASSERT_TRUE(term.WaitFor(kMenuHint, 2)) << term.Capture();
  term.Press({"Enter"});
  ASSERT_TRUE(term.WaitFor(kPrompt, 3)) << term.Capture();
  term.TypeLine("0");
  ASSERT_TRUE(term.WaitFor("  确认退出? [y/N]: "));
  term.TypeLine("y");
  EXPECT_EQ(term.WaitForExit(), 0) << term.Capture();
  EXPECT_TRUE(serverRuns());
}

TEST_F(ConsoleTerminal, ACommandThatCannotBeSentIsShownAndTheViewGoesOn) {
  TmuxSession term({testing_support::HestrelBinary(), "console"}, inWorkspace());
  ASSERT_TRUE(term.ok());
  ASSERT_TRUE(term.WaitFor(kConsoleHint));
  // A line feed typed into the line (Ctrl-V Ctrl-J) would end the command early.
  term.Type("say a");
  term.Press({"C-v", "C-j"});
  term.Type("stop");
  term.Press({"Enter"});
  ASSERT_TRUE(term.WaitFor("  命令未发送: 命令只能是一行")) << term.Capture();
  term.TypeLine("exit 0");
  ASSERT_TRUE(term.WaitFor("  [panel] 服务器进程已退出")) << term.Capture();
  term.TypeLine("list");
  ASSERT_TRUE(term.WaitFor("  命令未发送: 服务器未在运行")) << term.Capture();
  term.Press({"Enter"});
  EXPECT_EQ(term.WaitForExit(), 0) << term.Capture();
  EXPECT_EQ(received(), "exit 0\n");
}

// Ctrl-C, Ctrl-D and an empty line each leave `hestrel console`; none of
// them reaches the server.
TEST_F(ConsoleTerminal, LeavingTheConsoleLeavesTheServerRunning) {
  for (const char* key : {"C-c", "C-d", "Enter"}) {
    TmuxSession term({testing_support::HestrelBinary(), "console"}, inWorkspace());
    ASSERT_TRUE(term.ok());
    ASSERT_TRUE(term.WaitFor(kConsoleHint)) << key;
    term.TypeLine(std::string("say before ") + key);
    ASSERT_TRUE(term.WaitFor(std::string("  [Server] before ") + key)) << term.Capture();
    term.Press({key});
    EXPECT_EQ(term.WaitForExit(), 0) << key << term.Capture();
    EXPECT_TRUE(serverRuns()) << key;
  }
  EXPECT_EQ(received(), "say before C-c\nsay before C-d\nsay before Enter\n");
  // The terminal works as before: the shell after the view reads lines.
}

// Erasing what was typed, Backspace on an empty line included, keeps the
// operator in the view, in the menu's and in `hestrel console`: only an empty
// line sent, Ctrl-C and Ctrl-D leave.
TEST_F(ConsoleTerminal, ErasingTheTypedLineStaysInTheView) {
  struct Erase {
    const char* typed;
    std::vector<std::string> keys;
  } const kErases[] = {
      {"op", {"BSpace", "BSpace"}}, {"op", {"C-u"}}, {"", {"BSpace"}}, {"op", {"C-a", "C-k"}}};
  std::string sent;
  for (bool menu : {true, false}) {
    SCOPED_TRACE(menu ? "menu" : "hestrel console");
    std::vector<std::string> argv = {testing_support::HestrelBinary()};
    if (!menu) argv.push_back("console");
    TmuxSession term(argv, inWorkspace());
    ASSERT_TRUE(term.ok());
    if (menu) {
      ASSERT_TRUE(term.WaitFor(kPrompt));
      term.TypeLine("5");
    }
    ASSERT_TRUE(term.WaitFor(menu ? kMenuHint : kConsoleHint)) << term.Capture();
    for (size_t k = 0; k < std::size(kErases); ++k) {
      term.Type(kErases[k].typed);
      term.Press(kErases[k].keys);
      std::string said = "still here " + std::to_string(k) + (menu ? " menu" : "");
      term.TypeLine("say " + said);
      ASSERT_TRUE(term.WaitFor("  [Server] " + said)) << k << term.Capture();
      sent += "say " + said + "\n";
    }
    term.Press({"Enter"});
    if (menu) {
      ASSERT_TRUE(term.WaitFor(kPrompt, 2)) << term.Capture();
      term.TypeLine("0");
      ASSERT_TRUE(term.WaitFor("  确认退出? [y/N]: "));
      term.TypeLine("y");
    }
    EXPECT_EQ(term.WaitForExit(), 0) << term.Capture();
  }
  EXPECT_EQ(received(), sent);
  EXPECT_TRUE(serverRuns());
}

}  // namespace
