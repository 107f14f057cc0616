/*
 * Tests the main menu both by running the built program with piped input and by calling its views
 * directly. Each menu run gets a workspace through HESTREL_HOME and compares stdout with expected
 * text built from the banner, status line, menu and entry output. ConsoleView tests feed the
 * process-wide ServerManager buffer through logLine and drive followConsole on a thread with a
 * piped stdin. MenuServer tests use an installed test server and read its PID from the status
 * details. They check start, restart, stop, the exit guard and a server whose console socket is
 * gone.
 */
#include "ui/menu.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "installed_server.h"
#include "run_binary.h"
#include "server/server_manager.h"
#include "stdio_redirect.h"
#include "test_server.h"
#include "workspace.h"
#include "workspace/config.h"

namespace {

using testing_support::CapturedStdout;
using testing_support::InstalledServer;
using testing_support::PipedStdin;
using testing_support::ReadText;
using testing_support::RunHestrel;
using testing_support::RunOptions;
using testing_support::RunResult;
using testing_support::TempDir;
using testing_support::WriteText;

// Printed once when the program starts, before the first status line.
const char kBanner[] =
    "\n  ┌─────────────────────────────────────┐\n"
    "  │   Hestrel v0.1.0 — 轻量开服工具      │\n"
    "  │   一条命令装好你的 Minecraft 服务器    │\n"
    "  └─────────────────────────────────────┘\n";
// The menu text plus its prompt. Finding kMenu followed by some text locates the output that an
// answer produced.
const char kMenu[] =
    "\n 1) 启动服务器     5) 查看控制台      9) Web 面板\n"
    " 2) 关闭服务器     6) 修改配置        10) 查看面板日志\n"
    " 3) 重启服务器     7) 备份存档        11) 检查更新\n"
    " 4) 服务器状态     8) 恢复存档         0) 退出\n"
    "请输入编号: ";
const char kStarting[] = "  启动中，正在加载服务端（首次启动需生成世界，请耐心等待）...\n\n";
const char kConsoleHeader[] = "  ---------- 控制台（回车返回菜单） ----------\n";
const char kConsoleHint[] = "  输入命令后回车发送给服务器；直接回车返回菜单。\n";
const char kGuard[] = "  服务器仍在运行！退出后服务器将继续运行（后台模式）。\n  确认退出? [y/N]: ";

// Counts non-overlapping occurrences, because each search resumes after the previous match. For
// example, count("aaaa", "aa") is 2.
int count(const std::string& text, const std::string& part) {
  int n = 0;
  for (size_t p = text.find(part); p != std::string::npos; p = text.find(part, p + part.size())) ++n;
  return n;
}

// Runs the built program with no arguments, the given stdin and HESTREL_HOME set to the workspace.
// It is stopped after 60 seconds.
RunResult runMenu(const std::string& home, const std::string& input) {
  RunOptions options;
  options.input = input;
  options.env = {{"HESTREL_HOME", home}};
  options.timeout_seconds = 60;
  return RunHestrel({}, options);
}

// A workspace that has been set up (so the wizard does not run) but has no
// server jar installed.
Config setUpWithoutJar(const TempDir& dir) {
  // Initialized is set so the menu opens instead of the wizard. No jar is set, so entry 1 fails
  // before anything starts.
  Config c;
  c.Initialized = true;
  c.Core = "paper";
  c.MCVersion = "1.21.4";
  WriteText(dir / "config.json", EncodeConfig(c));
  return c;
}

// --- The menu loop through the built program, with no server -------------

TEST(Menu, EachAnswerDoesExactlyItsEntry) {
  struct Row {
    const char* answer;
    const char* output;  // what the entry prints after the prompt
  };
  const std::string noJar = std::string(kStarting) + "  启动失败: 尚未安装服务端，请先运行开服向导\n";
  const std::string consoleView =
      std::string(kConsoleHeader) + "  输入命令后回车发送给服务器；直接回车返回菜单。\n";
  // The answers are fed in this order as one input. Each row adds one status line, one menu and
  // the row's output to the expected text. Rows with empty output check that nothing is printed
  // for answers that match no entry.
  const std::vector<Row> rows = {
      {" 1", noJar.c_str()},
      {"1 ", noJar.c_str()},
      {"01", ""},
      {"12", ""},
      {"a", ""},
      {"", ""},
      {"\xe3\x80\x80"
       "9\xe3\x80\x80",
       "  Web 面板在另一个终端中运行，与菜单同时使用:\n"
       "    hestrel web passwd   设置面板密码（首次使用前）\n"
       "    hestrel web          启动面板（Ctrl-C 关闭面板，服务器不受影响）\n"
       "  面板地址: http://127.0.0.1:8765/\n"},  // ideographic spaces
      {"2", "  服务器未在运行\n"},
      {"3", "  服务器未在运行\n"},
      {"4", "  服务器未运行。\n"},
      {"5", consoleView.c_str()},  // empty console; piped input has already ended for its own reader
      {"10", "  暂无面板日志。\n"},
      {"11", "  当前版本 0.1.0（检查更新将在正式发布后提供）。\n"},
      {"0", ""},
  };
  TempDir dir;
  setUpWithoutJar(dir);
  // The empty parentheses come from ServerJar being unset in setUpWithoutJar.
  const std::string status = "\n[● 未运行] paper 1.21.4 () | 内存 1G~2G | 端口 25565\n";
  std::string input, expected = kBanner;
  for (const Row& row : rows) {
    input += std::string(row.answer) + "\n";
    expected += status + kMenu + row.output;
  }
  RunResult r = runMenu(dir.path(), input);
  EXPECT_EQ(r.out, expected);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.status, 0);
  // This confirms that no answer started or stopped anything.
  EXPECT_FALSE(ReadText(dir / "logs/panel.log").has_value()) << "nothing was started or stopped";
}

TEST(Menu, EndOfInputAtTheMenuEndsTheProgram) {
  TempDir dir;
  setUpWithoutJar(dir);
  RunResult r = runMenu(dir.path(), "9");  // a last line without a line feed still counts
  // There are two menus: one answered by "9", and one whose Ask hits the end of input.
  EXPECT_EQ(count(r.out, kMenu), 2);
  EXPECT_TRUE(r.out.ends_with(std::string(kMenu) + "\n输入已结束，退出。\n")) << r.out;
  EXPECT_EQ(r.status, 0);
}

TEST(Menu, PanelLogEntryShowsTheLastThirtyLines) {
  TempDir dir;
  setUpWithoutJar(dir);
  std::string log;
  // 10 + i keeps the seconds two digits for i from 1 to 35 (11 to 45).
  for (int i = 1; i <= 35; ++i)
    log += "[2026-01-01 00:00:" + std::to_string(10 + i) + "] event " + std::to_string(i) + "\n";
  WriteText(dir / "logs/panel.log", log);
  RunResult r = runMenu(dir.path(), "10\n0\n");
  std::string shown = "  ---------- 面板日志（最近 30 行） ----------\n";
  for (int i = 6; i <= 35; ++i)
    shown += "  [2026-01-01 00:00:" + std::to_string(10 + i) + "] event " + std::to_string(i) + "\n";
  // The log block must come right after the answer's menu and be followed directly by the next
  // pass's status line.
  EXPECT_NE(r.out.find(std::string(kMenu) + shown + "\n[● 未运行]"), std::string::npos) << r.out;
  EXPECT_EQ(r.status, 0);
}

// --- The views on their own ------------------------------------------------

TEST(MenuViews, StatusLine) {
  testing_support::TempWorkspace ws;  // the manager looks for a server there
  Config fresh;
  Config custom;
  custom.Initialized = true;
  custom.MinMem = "32M";
  custom.MaxMem = "64M";
  custom.Core = "fabric";
  custom.MCVersion = "1.20.1";
  custom.ServerJar = "fabric-1.20.1.jar";
  custom.Port = 30000;
  // The same settings as custom, but not initialised. The line must ignore every other field.
  Config notInitialised = custom;
  notInitialised.Initialized = false;
  struct Row {
    const Config* config;
    const char* line;
  } rows[] = {
      {&fresh, "\n[● 未初始化] 尚未配置服务器，请先完成开服向导。\n"},
      {&notInitialised, "\n[● 未初始化] 尚未配置服务器，请先完成开服向导。\n"},
      {&custom, "\n[● 未运行] fabric 1.20.1 (fabric-1.20.1.jar) | 内存 32M~64M | 端口 30000\n"},
  };
  for (const Row& row : rows) {
    // A new capture for each row keeps each comparison to that row's output alone.
    CapturedStdout out;
    printStatus(*row.config);
    EXPECT_EQ(out.Stop(), row.line);
  }
}

TEST(MenuViews, StatusDetailsWithoutServer) {
  testing_support::TempWorkspace ws;
  CapturedStdout out;
  showStatus(Config{});
  EXPECT_EQ(out.Stop(), "  服务器未运行。\n");
}

// The console view reads the buffer of the process-wide manager, so these
// tests feed it through logLine.
class ConsoleView : public ::testing::Test {
 protected:
  testing_support::TempWorkspace workspace_;  // no server runs in it
  // Appends the lines "prefix from" through "prefix to", both ends included, to the manager's
  // buffer.
  static void logLines(const std::string& prefix, int from, int to) {
    for (int i = from; i <= to; ++i) ServerManager::Instance().logLine(prefix + std::to_string(i));
  }
  // The view's rendering of those same lines: two leading spaces and a line feed each.
  static std::string shown(const std::string& prefix, int from, int to) {
    std::string s;
    for (int i = from; i <= to; ++i) s += "  " + prefix + std::to_string(i) + "\n";
    return s;
  }
};

TEST_F(ConsoleView, ShowsTheLastTwentyLinesThenFollowsUntilAnEmptyLine) {
  // These 50 lines exist before the view opens, so only 31 to 50 should be shown.
  logLines("early ", 1, 50);
  PipedStdin in;
  CapturedStdout out;
  // followConsole blocks until an empty line or the end of input, so it runs on its own thread
  // while the test writes to stdin.
  std::thread view([] { followConsole(Config{}); });
  const std::string head = std::string(kConsoleHeader) + kConsoleHint + shown("early ", 31, 50);
  // The test waits for the opening lines first, so the live lines are logged after the view has
  // shown its head.
  bool opened = out.WaitFor(head);
  logLines("live ", 1, 3);
  bool followed = out.WaitFor(shown("live ", 1, 3));
  // A line that cannot be sent is answered and the view goes on.
  in.Write("say anything\n");
  // With no server, the typed command is refused with a message and the view keeps following.
  bool refused = out.WaitFor("  命令未发送: 服务器未在运行\n");
  logLines("later ", 1, 2);
  bool after = out.WaitFor(shown("later ", 1, 2));
  // The empty line closes the view, which lets join return.
  in.Write("\n");
  view.join();
  std::string text = out.Stop();
  EXPECT_TRUE(opened);
  EXPECT_TRUE(followed);
  EXPECT_TRUE(refused);
  EXPECT_TRUE(after);
  EXPECT_TRUE(text.starts_with(head)) << text;
  EXPECT_EQ(text.find("early 30\n"), std::string::npos);
}

TEST_F(ConsoleView, KeepsFollowingOnceTheBufferIsFull) {
  // 1200 lines overflow the 1000-line window. Only the last 20 (1181 to 1200) should open the
  // view.
  logLines("old ", 1, 1200);
  PipedStdin in;
  CapturedStdout out;
  std::thread view([] { followConsole(Config{}); });
  bool opened = out.WaitFor(shown("old ", 1181, 1200));
  logLines("new ", 1, 5);
  bool first = out.WaitFor(shown("new ", 1, 5));
  // 700 new lines after the buffer is full must all still reach the view.
  logLines("newer ", 1, 700);
  bool second = out.WaitFor(shown("newer ", 1, 700));
  in.Close();  // the end of input also closes the view
  view.join();
  std::string text = out.Stop();
  EXPECT_TRUE(opened);
  EXPECT_TRUE(first);
  EXPECT_TRUE(second);
  // "  old " appears only in the 20 opening lines, so any repeated old line would raise the count.
  EXPECT_EQ(count(text, "  old "), 20) << "old lines are not shown again";
}

// --- The menu with the test server running ---------------------------------

class MenuServer : public ::testing::Test {
 protected:
  // Takes the first PID shown in the status details of entry 4.
  static std::optional<pid_t> shownPid(const std::string& out) {
    std::smatch m;
    static const std::regex kPid(R"(  运行中 \(PID (\d+)\)\n)");
    if (!std::regex_search(out, m, kPid)) return std::nullopt;
    return static_cast<pid_t>(std::stol(m[1]));
  }
};

TEST_F(MenuServer, ExitGuardLeavesOnlyOnYAndTheServerKeepsRunning) {
  struct Row {
    const char* leave;
    bool onlineMode;
  } rows[] = {{"y", true}, {"Y", false}};
  for (const Row& row : rows) {
    InstalledServer ws([&](Config& c) { c.OnlineMode = row.onlineMode; });
    // start, start again, details, then three answers that stay and one that leaves
    RunResult r = runMenu(ws.home(), std::string("1\n1\n4\n0\nyes\n0\nn\n0\n\n0\n") + row.leave + "\n");
    SCOPED_TRACE(r.out);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_NE(r.out.find(std::string(kMenu) + kStarting +
                         "  已在后台启动。用菜单 5) 查看控制台，2) 关闭服务器。\n"),
              std::string::npos);
    // The second "1" must fail because a server is already running.
    EXPECT_NE(r.out.find(std::string(kMenu) + kStarting + "  启动失败: 服务器已在运行\n"), std::string::npos);
    std::optional<pid_t> pid = shownPid(r.out);
    ASSERT_TRUE(pid);
    EXPECT_NE(r.out.find(std::string(kMenu) + "  运行中 (PID " + std::to_string(*pid) +
                         ")\n  核心版本: paper 1.21.4\n  内存: 16M ~ 64M\n  端口: 25565\n  正版校验: " +
                         (row.onlineMode ? "true" : "false") + "\n  控制台日志: " + ws.home() +
                         "/logs/console.log\n"),
              std::string::npos);
    // Six passes follow the first start: before the second 1, before the 4 and before each of the
    // four 0 answers.
    EXPECT_EQ(count(r.out, "\n[● 运行中] paper 1.21.4 (paper-1.21.4.jar) | 内存 16M~64M | 端口 25565\n"), 6);
    // One guard for each of the four 0 answers.
    EXPECT_EQ(count(r.out, kGuard), 4);
    EXPECT_TRUE(r.out.ends_with(kGuard)) << "leaves right after the answer";
    EXPECT_TRUE(ws.IsOurServer(*pid)) << "the server keeps running after the menu has ended";
    // Exactly one server process remains, so the second start made no new one.
    EXPECT_EQ(ws.RunningServers(), std::vector<pid_t>{*pid});
  }
}

TEST_F(MenuServer, RestartStopsWaitsAndStartsAgain) {
  InstalledServer ws;
  auto began = std::chrono::steady_clock::now();
  // Start, details, restart, details, stop, then 0, which leaves without a guard because the
  // server is stopped.
  RunResult r = runMenu(ws.home(), "1\n4\n3\n4\n2\n0\n");
  auto took = std::chrono::steady_clock::now() - began;
  SCOPED_TRACE(r.out);
  EXPECT_EQ(r.status, 0);
  std::optional<pid_t> first = shownPid(r.out);
  ASSERT_TRUE(first);
  size_t restart = r.out.find(std::string(kMenu) + "  正在保存存档并关闭服务器（发送 stop）...\n");
  ASSERT_NE(restart, std::string::npos);
  // Cutting at the restart makes shownPid find the second details block, which holds the new PID.
  std::string after = r.out.substr(restart);
  EXPECT_NE(after.find("  服务器已关闭，3 秒后重启...\n" + std::string(kStarting) +
                       "  已在后台启动。用菜单 5) 查看控制台，2) 关闭服务器。\n"),
            std::string::npos);
  std::optional<pid_t> second = shownPid(after);
  ASSERT_TRUE(second);
  EXPECT_NE(*first, *second);
  EXPECT_NE(after.find("  服务器已关闭。\n"), std::string::npos) << "entry 2 stopped the restarted server";
  // The restart waits 3 seconds between stop and start, as its "3 秒后重启" line says.
  EXPECT_GE(took, std::chrono::seconds(3));
  EXPECT_TRUE(r.out.ends_with(
      std::string("[● 未运行] paper 1.21.4 (paper-1.21.4.jar) | 内存 16M~64M | 端口 25565\n") + kMenu))
      << "0 leaves at once once the server is stopped";
  EXPECT_TRUE(ws.RunningServers().empty());
  std::string panel = ReadText(ws.home() + "/logs/panel.log").value_or("");
  // One START for the first start and one for the restart.
  EXPECT_EQ(count(panel, "START  core=paper ver=1.21.4"), 2) << panel;
}

// The console is out of reach (its socket removed) while the server runs: the
// menu still calls it running, guards the world and can stop it.
TEST_F(MenuServer, AServerWhoseConsoleCannotBeReachedIsStillRunning) {
  InstalledServer ws;
  // The first run starts the server and leaves it running.
  ASSERT_EQ(runMenu(ws.home(), "1\n0\ny\n").status, 0);
  // The test waits until the server has finished starting before removing its socket.
  ASSERT_TRUE(testing_support::WaitFor(
      [&] {
        return ReadText(ws.home() + "/logs/console.log").value_or("").find("] Done (") != std::string::npos;
      },
      std::chrono::seconds(20)));
  std::optional<pid_t> pid =
      ws.RunningServers().empty() ? std::nullopt : std::optional<pid_t>(ws.RunningServers().front());
  ASSERT_TRUE(pid);
  ASSERT_EQ(::unlink((ws.home() + "/run/server.sock").c_str()), 0);

  // details, a backup (asked first; its save cannot be paused, so none is
  // made), a restore (nothing to restore), the exit guard, a stop
  RunResult r = runMenu(ws.home(), "4\n7\ny\n8\n0\nn\n2\n0\n");
  SCOPED_TRACE(r.out);
  EXPECT_EQ(r.status, 0);
  // The same PID is still reported, so running detection does not depend on the console socket.
  EXPECT_EQ(shownPid(r.out), pid);
  EXPECT_NE(r.out.find("备份是一致的。继续? [y/N]: "), std::string::npos);
  EXPECT_NE(r.out.find("  备份失败: 无法暂停服务器的自动保存: 无法连接服务器控制台\n"), std::string::npos);
  EXPECT_NE(r.out.find("  没有可恢复的备份。\n"), std::string::npos);
  EXPECT_EQ(count(r.out, kGuard), 1);
  EXPECT_NE(r.out.find("  正在保存存档并关闭服务器（发送 stop）...\n  服务器已关闭。\n"), std::string::npos);
  // Five passes before 4, 7, 8, 0 and 2 show the server running. The pass after the stop is the
  // only one that does not.
  EXPECT_EQ(count(r.out, "\n[● 运行中] paper 1.21.4 (paper-1.21.4.jar) | 内存 16M~64M | 端口 25565\n"), 5);
  EXPECT_EQ(count(r.out, "未运行"), 1) << "only after the stop";
  EXPECT_TRUE(ws.RunningServers().empty());
}

}  // namespace
