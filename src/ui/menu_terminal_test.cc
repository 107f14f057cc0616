// The menu and its console view in a real terminal (tmux).
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <optional>
#include <regex>
#include <string>
#include <thread>

#include "installed_server.h"
#include "run_binary.h"
#include "server/server_link.h"
#include "tmux.h"
#include "workspace.h"
#include "workspace/config.h"

namespace {

using testing_support::InstalledServer;
using testing_support::TempDir;
using testing_support::TmuxSession;

const char kPrompt[] = "请输入编号: ";
const char kConsoleHeader[] = "  ---------- 控制台（回车返回菜单） ----------";
const char kStarted[] = "  已在后台启动。用菜单 5) 查看控制台，2) 关闭服务器。";
const char kGuard[] = "  确认退出? [y/N]: ";

TmuxSession::Options inWorkspace(const std::string& home) {
  TmuxSession::Options options;
  options.env = {{"HESTREL_HOME", home}};
  return options;
}

std::optional<pid_t> shownPid(const std::string& screen) {
  std::smatch m;
  static const std::regex kPid(R"(运行中 \(PID (\d+)\))");
  if (!std::regex_search(screen, m, kPid)) return std::nullopt;
  return static_cast<pid_t>(std::stol(m[1]));
}

TEST(MenuTerminal, ConsoleViewWaitsForEnterThenTheMenuGoesOn) {
  TempDir dir;
  Config c;
  c.Initialized = true;
  c.Core = "vanilla";
  c.MCVersion = "1.21.4";
  testing_support::WriteText(dir / "config.json", EncodeConfig(c));
  TmuxSession term({testing_support::HestrelBinary()}, inWorkspace(dir.path()));
  ASSERT_TRUE(term.ok());
  ASSERT_TRUE(term.WaitFor(kPrompt));
  term.TypeLine("5");
  ASSERT_TRUE(term.WaitFor(kConsoleHeader));
  // Give the follower a few passes: the view must still be waiting.
  std::this_thread::sleep_for(std::chrono::milliseconds(700));
  EXPECT_EQ(term.Count(kPrompt), 1);
  term.Press({"Enter"});
  ASSERT_TRUE(term.WaitFor(kPrompt, 2));
  // The view's reader took only its own line: the next answer reaches the menu.
  term.TypeLine("11");
  ASSERT_TRUE(term.WaitFor("  当前版本 0.1.0（检查更新将在正式发布后提供）。"));
  ASSERT_TRUE(term.WaitFor(kPrompt, 3));
  term.TypeLine("0");
  EXPECT_EQ(term.WaitForExit(), 0);
  EXPECT_EQ(term.Count(kPrompt), 3);
}

class MenuTerminalServer : public ::testing::Test {
 protected:
  // Starts the server from the menu and reads its PID from the status details.
  static std::optional<pid_t> startFromMenu(TmuxSession& term) {
    if (!term.WaitFor(kPrompt)) return std::nullopt;
    term.TypeLine("1");
    if (!term.WaitFor(kStarted) || !term.WaitFor(kPrompt, 2)) return std::nullopt;
    term.TypeLine("4");
    if (!term.WaitFor("  控制台日志: ")) return std::nullopt;
    return shownPid(term.Capture());
  }
};

TEST_F(MenuTerminalServer, LiveConsoleFollowsTheServer) {
  InstalledServer ws;
  TmuxSession term({testing_support::HestrelBinary()}, inWorkspace(ws.home()));
  ASSERT_TRUE(term.ok());
  std::optional<pid_t> pid = startFromMenu(term);
  ASSERT_TRUE(pid) << term.Capture();
  ASSERT_TRUE(term.WaitFor(kPrompt, 3));
  term.TypeLine("5");
  ASSERT_TRUE(term.WaitFor(kConsoleHeader));
  EXPECT_TRUE(term.WaitFor("  [panel] 服务器进程已启动 (PID " + std::to_string(*pid) + ")"));
  // The server ends while the view is open; the follower shows the pump's line.
  ASSERT_TRUE(ws.IsOurServer(*pid));
  ::kill(*pid, SIGTERM);
  EXPECT_TRUE(term.WaitFor("  [panel] 服务器进程已退出")) << term.Capture();
  EXPECT_EQ(term.Count(kPrompt), 3) << "the view is still open";
  term.Press({"Enter"});
  ASSERT_TRUE(term.WaitFor(kPrompt, 4));
  EXPECT_TRUE(term.WaitFor("[● 未运行] paper 1.21.4"));
  term.TypeLine("0");
  EXPECT_EQ(term.WaitForExit(), 0) << term.Capture();
}

// Once the window of the newest 1000 lines is full, a server that prints the
// same line over and over must not hide what follows it from the live view.
TEST_F(MenuTerminalServer, LiveConsoleFollowsAServerRepeatingALineInAFullWindow) {
  InstalledServer ws;
  TmuxSession term({testing_support::HestrelBinary()}, inWorkspace(ws.home()));
  ASSERT_TRUE(term.ok());
  std::optional<pid_t> pid = startFromMenu(term);
  ASSERT_TRUE(pid) << term.Capture();
  ASSERT_TRUE(term.WaitFor(kPrompt, 3));
  RunFiles files = RunFilesOf(ws.home());
  ASSERT_TRUE(Request(files, FrameType::Command, "flood 1100").ok());
  ASSERT_TRUE(Request(files, FrameType::Command, "repeat 200 [Server] still here").ok());
  term.TypeLine("5");
  ASSERT_TRUE(term.WaitFor(kConsoleHeader));
  // Some repeats arrive while the view is open, then the answer to a command.
  ASSERT_TRUE(term.WaitFor("  [Server] still here", 12)) << term.Capture();
  ASSERT_TRUE(Request(files, FrameType::Command, "say echo after the repeats").ok());
  EXPECT_TRUE(term.WaitFor("  [Server] echo after the repeats")) << term.Capture();
  term.Press({"Enter"});
  ASSERT_TRUE(term.WaitFor(kPrompt, 4));
  term.TypeLine("0");
  ASSERT_TRUE(term.WaitFor(kGuard));
  term.TypeLine("y");
  EXPECT_EQ(term.WaitForExit(), 0) << term.Capture();
}

TEST_F(MenuTerminalServer, ExitGuardAsksAndLeavesTheServerRunning) {
  InstalledServer ws;
  TmuxSession term({testing_support::HestrelBinary()}, inWorkspace(ws.home()));
  ASSERT_TRUE(term.ok());
  std::optional<pid_t> pid = startFromMenu(term);
  ASSERT_TRUE(pid) << term.Capture();
  ASSERT_TRUE(term.WaitFor(kPrompt, 3));
  term.TypeLine("0");
  ASSERT_TRUE(term.WaitFor(kGuard));
  term.TypeLine("n");
  ASSERT_TRUE(term.WaitFor(kPrompt, 4));
  term.TypeLine("0");
  ASSERT_TRUE(term.WaitFor(kGuard, 2));
  term.TypeLine("y");
  EXPECT_EQ(term.WaitForExit(), 0) << term.Capture();
  EXPECT_TRUE(ws.IsOurServer(*pid));
}

TEST_F(MenuTerminalServer, CtrlCInTheMenuLeavesTheServerRunning) {
  InstalledServer ws;
  TmuxSession term({testing_support::HestrelBinary()}, inWorkspace(ws.home()));
  ASSERT_TRUE(term.ok());
  std::optional<pid_t> pid = startFromMenu(term);
  ASSERT_TRUE(pid) << term.Capture();
  ASSERT_TRUE(term.WaitFor(kPrompt, 3));
  term.Press({"C-c"});
  EXPECT_EQ(term.WaitForExit(), 128 + SIGINT);
  // The interrupt reached only the menu's process group.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_TRUE(ws.IsOurServer(*pid));
}

}  // namespace
