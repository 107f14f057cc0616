/*
 * Tests ServerManager end to end against a test server installed into a temporary workspace. Each
 * test builds a Config with InstallTestServer, takes a fresh manager from NewManager and starts
 * the server through a supervisor. It then drives the server with console commands such as say,
 * long, flood, exit and pause-input, and checks the buffered lines, the panel and console logs and
 * the run files. Lines reach the buffer from a background reader, so checks on them poll through
 * WaitFor. The fixture's TearDown kills whatever server the workspace still holds.
 */
#include "server/server_manager.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "recording_reporter.h"
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <map>
#include <set>
#include <thread>

#include "base/fd.h"
#include "run_binary.h"
#include "server/server_link.h"
#include "server/server_process.h"
#include "test_server.h"
#include "workspace.h"

namespace {

using namespace std::chrono_literals;

using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::Not;
using testing_support::InstallTestServer;
using testing_support::NewManager;
using testing_support::ReadText;
using testing_support::TestServerOptions;
using testing_support::WaitFor;

class ServerManagerTest : public ::testing::Test {
 protected:
  // Runs after every test, passed or failed, so a server left running by an assertion that ended a
  // test early is killed before the next test.
  void TearDown() override { testing_support::KillWorkspaceServer(ws_.path()); }

  // A log that does not exist reads as empty text, so tests can check for absent entries without
  // handling a missing file.
  std::string panelLog() { return ReadText(ws_ / "logs/panel.log").value_or(""); }
  std::string consoleLog() { return ReadText(ws_ / "logs/console.log").value_or(""); }
  // Overlapping matches count, since each search restarts one past the last hit: "aaa" holds "aa"
  // twice.
  size_t count(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) ++n;
    return n;
  }
  // 1000 lines is the buffer's whole window, so this searches every line held for an exact match.
  bool hasLine(ServerManager& m, const std::string& line) {
    std::vector<std::string> lines = m.recentLines(1000);
    return std::find(lines.begin(), lines.end(), line) != lines.end();
  }
  // Polls because a line reaches the buffer on the background reader some time after the command
  // returns; 20 s bounds a slow machine.
  bool waitLine(ServerManager& m, const std::string& line) {
    return WaitFor([&] { return hasLine(m, line); }, 20s);
  }

  testing_support::TempWorkspace ws_;
};

// The whole life of one server in one manager: start, startup output, a command, a clean stop,
// then a second start.
TEST_F(ServerManagerTest, StartRunsTheLaunchCommandAndStopEndsIt) {
  Config config = InstallTestServer(ws_.path(), testing_support::SavingServer());
  ServerManager& m = NewManager();
  // Logged before Start, this line must stay first, which shows that Start appends to the buffer
  // rather than resetting it.
  m.logLine("earlier line");
  ASSERT_TRUE(m.Start(config).ok());
  EXPECT_TRUE(m.IsRunning());
  std::optional<pid_t> pid = m.Pid();
  ASSERT_TRUE(pid.has_value());
  // The process line is in the buffer when Start returns, after the earlier
  // lines and before any line of the server.
  std::vector<std::string> lines = m.recentLines(1000);
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[0], "earlier line");
  EXPECT_EQ(lines[1], "[panel] 服务器进程已启动 (PID " + std::to_string(*pid) + ")");
  EXPECT_THAT(panelLog(), HasSubstr("] START  core=paper ver=1.21.4\n"));

  // The startup lines checked next come before Done, so once Done is seen they need no wait of
  // their own.
  ASSERT_TRUE(waitLine(m, "Done (0.100s)! For help, type \"help\""));
  EXPECT_TRUE(hasLine(m, "jvm: -Xms16M -Xmx64M -XX:+UseG1GC -XX:MaxGCPauseMillis=200"));
  EXPECT_TRUE(hasLine(m, "args: nogui"));
  EXPECT_TRUE(hasLine(m, "cwd: " + ws_.path() + "/servers"));

  ASSERT_TRUE(m.SendCommand("say hello").ok());
  EXPECT_TRUE(waitLine(m, "[Server] hello"));

  // The reporter records steps as "step: …" and notes as "note: …", which the expected lines below
  // rely on.
  testing_support::RecordingReporter reporter;
  auto begin = std::chrono::steady_clock::now();
  Status s = m.Stop(config, reporter);
  auto took = std::chrono::steady_clock::now() - begin;
  EXPECT_EQ(reporter.lines, std::vector<std::string>{"step: 正在保存存档并关闭服务器（发送 stop）..."});
  ASSERT_TRUE(s.ok()) << s.message();
  // The server honours stop, so Stop must return far inside its 30 s grace.
  EXPECT_LT(took, 2500ms);
  EXPECT_FALSE(m.IsRunning());
  EXPECT_FALSE(m.Pid().has_value());
  EXPECT_EQ(ReadText(ws_ / "servers/saved.txt"), "saved\n");
  EXPECT_EQ(m.recentLines(1).at(0), "[panel] 服务器进程已退出");
  std::string panel = panelLog();
  // The stop request and the process exit are logged as separate entries, once each, and a clean
  // stop logs no KILL.
  EXPECT_EQ(count(panel, "] STOP   (正常关闭)\n"), 1u);
  EXPECT_EQ(count(panel, "] STOP   (进程退出)\n"), 1u);
  EXPECT_THAT(panel, Not(HasSubstr("KILL")));

  std::string log = consoleLog();
  // The exit notice reaches the buffer but not the console log, while the start notice and the
  // server's output reach both.
  EXPECT_THAT(log, Not(HasSubstr("服务器进程已退出")));
  EXPECT_THAT(log, HasSubstr("] [panel] 服务器进程已启动 (PID " + std::to_string(*pid) + ")\n"));
  EXPECT_THAT(log, HasSubstr("] [Server] hello\n"));
  // Every line of the file is "[YYYY-MM-DD HH:MM:SS] text".
  for (size_t pos = 0; pos < log.size();) {
    size_t nl = log.find('\n', pos);
    ASSERT_NE(nl, std::string::npos);
    std::string line = log.substr(pos, nl - pos);
    EXPECT_TRUE(line.size() >= 22 && line[0] == '[' && line[5] == '-' && line[8] == '-' && line[11] == ' ' &&
                line[14] == ':' && line[17] == ':' && line[20] == ']' && line[21] == ' ')
        << line;
    pos = nl + 1;
  }
  // Nothing of the run is left behind in the workspace.
  EXPECT_FALSE(ReadText(ws_ / "run/server.pid").has_value());
  EXPECT_FALSE(SupervisorAlive(RunFilesOf(ws_.path())));

  // A second run of the server in the same program run: the buffer keeps the
  // earlier lines ahead of the new ones, and the console log grows.
  size_t before = m.linesSince(0).count;
  ASSERT_TRUE(m.Start(config).ok());
  LinesSince after = m.linesSince(before);
  ASSERT_FALSE(after.lines.empty());
  EXPECT_THAT(after.lines[0], HasSubstr("[panel] 服务器进程已启动 (PID "));
  EXPECT_THAT(m.recentLines(1000).at(0), "earlier line");
  EXPECT_EQ(count(panelLog(), "] START  "), 2u);
  EXPECT_EQ(count(consoleLog(), "服务器进程已启动"), 2u);
}

// Each case spoils one thing a start needs, then checks the exact message (or only its prefix), an
// empty buffer, no START entry and no pid file.
TEST_F(ServerManagerTest, FailedStartsLeaveNoTrace) {
  struct Case {
    const char* name;
    std::function<void(Config&)> spoil;
    std::function<std::string(const Config&)> want;
    bool prefix;
  } cases[] = {
      {"no jar configured", [](Config& c) { c.ServerJar = ""; },
       [](const Config&) { return std::string("尚未安装服务端，请先运行开服向导"); }, false},
      {"jar deleted", [&](Config& c) { unlink((ws_ / "servers/" + c.ServerJar).c_str()); },
       [&](const Config& c) {
         return "找不到 " + ws_.path() + "/servers/" + c.ServerJar + "，请重新运行向导安装";
       },
       false},
      {"no eula.txt", [&](Config&) { unlink((ws_ / "servers/eula.txt").c_str()); },
       [](const Config&) { return std::string("尚未接受 EULA，请先运行向导并输入 agree"); }, false},
      {"java missing", [](Config& c) { c.JavaPath = "/nonexistent/java"; },
       [](const Config&) {
         return std::string("启动失败: exec /nonexistent/java: No such file or directory");
       },
       false},
      {"java not on PATH", [](Config& c) { c.JavaPath = "no-such-java-xyz"; },
       [](const Config&) { return std::string("启动失败: "); }, true},
      // A hand-edited config.json: the JVM would die at once on it.
      {"heap size the JVM cannot read", [](Config& c) { c.MaxMem = "2GB"; },
       [](const Config&) {
         return std::string("config.json 中的 maxMem \"2GB\" 无效: 内存大小应为数字加单位，如 2G 或 512M");
       },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh workspace and a fresh manager per case keep files and buffered lines of one case
    // from reaching the next.
    testing_support::RemoveTree(ws_.path());
    Config config = InstallTestServer(ws_.path());
    c.spoil(config);
    ServerManager& m = NewManager();
    Status s = m.Start(config);
    ASSERT_FALSE(s.ok());
    if (c.prefix)
      EXPECT_THAT(s.message(), ::testing::StartsWith(c.want(config)));
    else
      EXPECT_EQ(s.message(), c.want(config));
    EXPECT_FALSE(m.IsRunning());
    EXPECT_THAT(m.recentLines(10), ::testing::IsEmpty());
    EXPECT_THAT(panelLog(), Not(HasSubstr("START")));
    EXPECT_FALSE(ReadText(ws_ / "run/server.pid").has_value());
  }
}

// Only the file's presence is checked: "eula=false" still starts, and the second Start is refused
// without a second START entry.
TEST_F(ServerManagerTest, AnEulaFileIsEnoughWhateverItSays) {
  Config config = InstallTestServer(ws_.path());
  testing_support::WriteText(ws_ / "servers/eula.txt", "eula=false\n");
  ServerManager& m = NewManager();
  ASSERT_TRUE(m.Start(config).ok());
  EXPECT_EQ(m.Start(config).message(), "服务器已在运行");
  EXPECT_EQ(count(panelLog(), "START"), 1u);
}

TEST_F(ServerManagerTest, WithoutAServerStopAndSendCommandFailQuietly) {
  InstallTestServer(ws_.path());
  ServerManager& m = NewManager();
  // Stop without a server must print nothing to standard output and report only through its
  // status.
  testing::internal::CaptureStdout();
  EXPECT_EQ(m.Stop(Config()).message(), "服务器未在运行");
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(m.SendCommand("list").message(), "服务器未在运行");
  EXPECT_FALSE(m.Pid().has_value());
  EXPECT_THAT(m.linesSince(0).lines, ::testing::IsEmpty());
}

TEST_F(ServerManagerTest, AServerIgnoringStopIsKilledAtTheDeadline) {
  Config config = InstallTestServer(ws_.path(), testing_support::IgnoringStopServer());
  ServerManager& m = NewManager();
  // A clock that moves only when Stop sleeps: 30 s pass at once.
  auto fake = std::make_shared<std::chrono::steady_clock::time_point>(std::chrono::steady_clock::now());
  int sleeps = 0;
  StopTiming timing;
  timing.now = [fake] { return *fake; };
  timing.sleep = [fake, &sleeps](std::chrono::milliseconds d) {
    ++sleeps;
    *fake += d;
  };
  m.SetStopTiming(timing);
  ASSERT_TRUE(m.Start(config).ok());
  ASSERT_TRUE(waitLine(m, "Done (0.100s)! For help, type \"help\""));
  testing_support::RecordingReporter reporter;
  Status s = m.Stop(config, reporter);
  EXPECT_EQ(reporter.lines, (std::vector<std::string>{"step: 正在保存存档并关闭服务器（发送 stop）...",
                                                      "note: 30 秒未退出，强制结束进程。"}));
  ASSERT_TRUE(s.ok());
  EXPECT_EQ(sleeps, 60);
  EXPECT_THAT(panelLog(), HasSubstr("] KILL   (强制结束)\n"));
  EXPECT_THAT(panelLog(), Not(HasSubstr("正常关闭")));
  // The killed server's exit is observed afterwards on the reader, so both checks wait.
  EXPECT_TRUE(WaitFor([&] { return !m.IsRunning(); }, 10s));
  EXPECT_TRUE(WaitFor([&] { return panelLog().find("STOP   (进程退出)") != std::string::npos; }, 10s));
}

TEST_F(ServerManagerTest, OutputFloodsAndOverlongLinesDoNotStopLaterLines) {
  Config config = InstallTestServer(ws_.path());
  ServerManager& m = NewManager();
  ASSERT_TRUE(m.Start(config).ok());
  // A line fits with its line feed in 1 MiB, or is skipped.
  ASSERT_TRUE(m.SendCommand("long 1048575").ok());
  ASSERT_TRUE(m.SendCommand("long 1048576").ok());
  ASSERT_TRUE(m.SendCommand("long 3000000").ok());
  ASSERT_TRUE(m.SendCommand("say last").ok());
  ASSERT_TRUE(waitLine(m, "[Server] last"));
  {
    // The newest eight end with the long line, three "after long" lines and "[Server] last", so
    // the dropped lines left nothing between them.
    std::vector<std::string> lines = m.recentLines(8);
    ASSERT_EQ(lines.size(), 8u);
    EXPECT_EQ(lines[lines.size() - 5], std::string(1048575, 'x'));
    EXPECT_EQ(lines[lines.size() - 4], "after long");
    EXPECT_EQ(lines[lines.size() - 3], "after long");
    EXPECT_EQ(lines[lines.size() - 2], "after long");
  }
  ASSERT_TRUE(m.SendCommand("crlf two returns").ok());
  ASSERT_TRUE(waitLine(m, "two returns"));
  ASSERT_TRUE(m.SendCommand("stderr to the error stream").ok());
  ASSERT_TRUE(waitLine(m, "to the error stream"));
  // 5000 flood lines plus "flood done" overflow the 1000-line window: flood 4002 to 5000 is 999
  // lines, and "flood done" makes 1000.
  ASSERT_TRUE(m.SendCommand("flood 5000").ok());
  ASSERT_TRUE(waitLine(m, "flood done"));
  LinesSince all = m.linesSince(0);
  EXPECT_EQ(all.count, 1000u);
  EXPECT_EQ(all.lines.front(), "flood 4002");
  EXPECT_EQ(all.lines.back(), "flood done");
  std::string log = consoleLog();
  EXPECT_THAT(log, HasSubstr("] flood 1\n"));
  EXPECT_THAT(log, HasSubstr("] flood 5000\n"));
  // Of the long lines only the one that fits reached the file.
  size_t longest = 0, longLines = 0;
  for (size_t pos = 0; pos < log.size();) {
    size_t nl = log.find('\n', pos);
    if (nl - pos > 1000) ++longLines, longest = std::max(longest, nl - pos);
    pos = nl + 1;
  }
  EXPECT_EQ(longLines, 1u);
  EXPECT_EQ(longest, 22u + 1048575u);
  EXPECT_TRUE(m.IsRunning());
}

// The late run's numbers match those of the run that saw every line: with newest number L, it
// holds L-999 to L and counts the L-1000 lines it never got as skipped.
TEST_F(ServerManagerTest, ARunThatAttachesLateCountsTheLinesThatLeftTheWindow) {
  // Another run floods its server's console past the supervisor's window of
  // 1000 lines before this one attaches: the lines it never got still take
  // their numbers, so a reader learns how many it missed.
  Config config = InstallTestServer(ws_.path());
  ServerManager& first = NewManager();
  ASSERT_TRUE(first.Start(config).ok());
  ASSERT_TRUE(first.SendCommand("flood 3000").ok());
  ASSERT_TRUE(waitLine(first, "flood done"));
  // seen.last is the reference the late run's numbering must reach.
  ConsoleLines seen = first.linesAfter(0);

  ServerManager& late = NewManager();
  ASSERT_TRUE(late.Attach());
  ConsoleLines held = late.linesAfter(0);
  ASSERT_EQ(held.lines.size(), 1000u);
  EXPECT_EQ(held.lines.back(), "flood done");
  EXPECT_EQ(held.last, seen.last);
  EXPECT_EQ(held.skipped, held.last - 1000);
  EXPECT_EQ(held.numbers.front(), held.last - 999);
  // From here on it follows without a gap.
  ASSERT_TRUE(late.SendCommand("say after").ok());
  ASSERT_TRUE(waitLine(late, "[Server] after"));
  ConsoleLines next = late.linesAfter(held.last);
  EXPECT_EQ(next.skipped, 0u);
  EXPECT_EQ(next.lines.back(), "[Server] after");
}

// The feed thread calls Attach in a loop until Start returns, racing Start's own attachment to the
// same supervisor.
TEST_F(ServerManagerTest, AStartAndAnAttachAtOnceTakeEachLineOnce) {
  // The web panel's console feed attaches while an action of the same run
  // starts the server: two connections to one supervisor, each line once.
  Config config = InstallTestServer(ws_.path());
  ServerManager& m = NewManager();
  std::atomic<bool> started{false};
  std::thread feed([&] {
    while (!started.load()) m.Attach();
  });
  Status s = m.Start(config);
  started.store(true);
  feed.join();
  ASSERT_TRUE(s.ok()) << s.message();
  ASSERT_TRUE(m.SendCommand("flood 300").ok());
  ASSERT_TRUE(waitLine(m, "flood done"));
  m.Attach();
  ASSERT_TRUE(m.SendCommand("say after").ok());
  ASSERT_TRUE(waitLine(m, "[Server] after"));
  std::vector<std::string> lines = m.recentLines(1000);
  // Each line appears exactly once, and skipped is 0, so the two connections neither doubled nor
  // lost a line.
  for (const char* once : {"flood 1", "flood 300", "flood done", "[Server] after"})
    EXPECT_EQ(std::count(lines.begin(), lines.end(), once), 1) << once;
  ConsoleLines all = m.linesAfter(0);
  EXPECT_EQ(all.skipped, 0u);
}

// A server ending by itself must be noticed without Stop: the exit notice is added once and
// commands are then refused.
TEST_F(ServerManagerTest, AServerThatExitsByItselfIsNoticed) {
  Config config = InstallTestServer(ws_.path());
  ServerManager& m = NewManager();
  ASSERT_TRUE(m.Start(config).ok());
  ASSERT_TRUE(m.SendCommand("exit 3").ok());
  ASSERT_TRUE(WaitFor([&] { return !m.IsRunning(); }, 10s));
  EXPECT_EQ(m.recentLines(1).at(0), "[panel] 服务器进程已退出");
  EXPECT_EQ(m.SendCommand("list").message(), "服务器未在运行");
  EXPECT_EQ(count(panelLog(), "STOP   (进程退出)"), 1u);
}

// Output cut off without a final line feed is still kept, in the buffer and in the console log
// with a line feed added.
TEST_F(ServerManagerTest, TheLastLineWithoutLineFeedIsKept) {
  Config config = InstallTestServer(ws_.path());
  ServerManager& m = NewManager();
  ASSERT_TRUE(m.Start(config).ok());
  ASSERT_TRUE(m.SendCommand("partial-exit no line feed").ok());
  ASSERT_TRUE(WaitFor([&] { return !m.IsRunning(); }, 10s));
  std::vector<std::string> lines = m.recentLines(2);
  EXPECT_EQ(lines.at(0), "no line feed");
  EXPECT_EQ(lines.at(1), "[panel] 服务器进程已退出");
  EXPECT_THAT(consoleLog(), EndsWith("] no line feed\n"));
}

TEST_F(ServerManagerTest, AnExitIsSeenWhileAChildOfTheServerHoldsItsOutput) {
  Config config = InstallTestServer(ws_.path());
  ServerManager& m = NewManager();
  ASSERT_TRUE(m.Start(config).ok());
  // The server starts a child and exits; the exit must be seen within 8 s, before the child lets
  // its output go.
  ASSERT_TRUE(m.SendCommand("spawn-exit 20").ok());
  EXPECT_TRUE(WaitFor([&] { return !m.IsRunning(); }, 8s));
  EXPECT_TRUE(hasLine(m, "Spawned a child"));
  EXPECT_EQ(count(panelLog(), "STOP   (进程退出)"), 1u);
}

TEST_F(ServerManagerTest, SendCommandToAServerThatJustDiedIsAnError) {
  Config config = InstallTestServer(ws_.path());
  ServerManager& m = NewManager();
  ASSERT_TRUE(m.Start(config).ok());
  ASSERT_TRUE(waitLine(m, "Done (0.100s)! For help, type \"help\""));
  std::optional<ServerRecord> r = ReadRecord(RunFilesOf(ws_.path()));
  ASSERT_TRUE(r.has_value());
  // The process is opened only if the pid still has the recorded start time, so a reused pid is
  // never signalled.
  UniqueFd fd = OpenProcessIfSame(r->pid, r->start);
  ASSERT_TRUE(fd.valid());
  PidfdSignal(fd.get(), SIGKILL);
  // Whenever the death is noticed, every command after it fails and we live on.
  bool failed = false;
  // The manager notices the death at an unknown moment, so commands are retried up to 200 times,
  // 20 ms apart, until one fails.
  for (int k = 0; k < 200 && !failed; ++k) {
    failed = !m.SendCommand("list").ok();
    if (!failed) std::this_thread::sleep_for(20ms);
  }
  EXPECT_TRUE(failed);
  EXPECT_TRUE(WaitFor([&] { return !m.IsRunning(); }, 10s));
}

// A text that is not one console line never reaches the server, neither
// through SendCommand nor sent to the supervisor directly.
TEST_F(ServerManagerTest, ACommandThatIsNotOneLineNeverReachesTheServer) {
  TestServerOptions options;
  // The test server writes every command it receives to this file, so the test can see exactly
  // what arrived.
  options.commandLog = "received.txt";
  Config config = InstallTestServer(ws_.path(), options);
  ServerManager& m = NewManager();
  ASSERT_TRUE(m.Start(config).ok());
  ASSERT_TRUE(waitLine(m, "Done (0.100s)! For help, type \"help\""));
  // Refused: an embedded LF, CR or NUL (the length 11 keeps the NUL and "stop"), a trailing line
  // feed, and "say " plus 32764 characters, 32768 in all.
  const std::string refused[] = {"say a\nstop", "say a\rstop", std::string("say a\0stop", 11), "list\n",
                                 "say " + std::string(32764, 'x')};
  for (const std::string& line : refused) {
    Status s = m.SendCommand(line);
    EXPECT_FALSE(s.ok()) << line.size();
    EXPECT_THAT(s.message(), HasSubstr("未发送"));
    // Sent straight to the supervisor as a Command frame, the same texts are refused too, so the
    // supervisor checks them on its own.
    EXPECT_FALSE(Request(RunFilesOf(ws_.path()), FrameType::Command, line).ok()) << line.size();
  }
  // "say " plus 32763 characters, 32767 in all, is the longest line accepted, one below the
  // refused one.
  ASSERT_TRUE(m.SendCommand("say " + std::string(32763, 'x')).ok()) << "the longest line is sent whole";
  ASSERT_TRUE(m.SendCommand("say ok").ok());
  ASSERT_TRUE(waitLine(m, "[Server] ok"));
  // The file holds exactly the two accepted lines, so no part of a refused text reached the
  // server.
  EXPECT_EQ(ReadText(ws_ / "servers/received.txt"), "say " + std::string(32763, 'x') + "\nsay ok\n");
  EXPECT_TRUE(m.IsRunning());
}

TEST_F(ServerManagerTest, TheServerInheritsNothingOfOursAndHasItsOwnSession) {
  Config config = InstallTestServer(ws_.path());
  ServerManager& m = NewManager();
  ASSERT_TRUE(m.Start(config).ok());
  ASSERT_TRUE(waitLine(m, "Done (0.100s)! For help, type \"help\""));
  std::optional<ServerRecord> r = ReadRecord(RunFilesOf(ws_.path()));
  ASSERT_TRUE(r.has_value());
  // The server and its supervisor both run in sessions other than this test's, and the server
  // leads its own.
  for (pid_t pid : {r->pid, r->supervisor}) {
    EXPECT_NE(getsid(pid), getsid(0));
    EXPECT_EQ(getsid(pid), pid == r->pid ? r->pid : getsid(r->supervisor));
  }
  // The server's descriptors: its pipes on 0 to 2, then only the JVM's own
  // files; nothing that this process or the supervisor holds.
  auto targets = [](pid_t pid) {
    std::map<int, std::string> out;
    std::string dir = "/proc/" + std::to_string(pid) + "/fd";
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
      std::error_code ec;
      out[std::stoi(entry.path().filename().string())] =
          std::filesystem::read_symlink(entry.path(), ec).string();
    }
    return out;
  };
  // Collects the sockets and pipes this process and the supervisor hold; none of them may appear
  // among the server's descriptors above 2.
  std::set<std::string> ours;
  for (pid_t pid : {getpid(), r->supervisor})
    for (const auto& [fd, target] : targets(pid))
      if (target.rfind("socket:", 0) == 0 || target.rfind("pipe:", 0) == 0) ours.insert(target);
  std::map<int, std::string> server = targets(r->pid);
  for (const auto& [fd, target] : server) {
    if (fd <= 2) {
      EXPECT_THAT(target, HasSubstr("pipe:")) << fd;
      continue;
    }
    EXPECT_THAT(target, Not(HasSubstr(ws_.path() + "/run"))) << fd;
    EXPECT_THAT(target, Not(HasSubstr(ws_.path() + "/logs"))) << fd;
    EXPECT_EQ(ours.count(target), 0u) << fd << " " << target;
  }
  // Standard output and error share one pipe, and standard input is a different one.
  EXPECT_EQ(server[1], server[2]);
  EXPECT_NE(server[0], server[1]);
}

// A server that stops reading its console while a command longer than the
// pipe holds is being written: the command still arrives whole, and the
// next one is not run into it.
TEST_F(ServerManagerTest, ACommandIsNeverCutByAServerThatStopsReading) {
  Config config = InstallTestServer(ws_.path());
  ServerManager& m = NewManager();
  ASSERT_TRUE(m.Start(config).ok());
  std::string resume = ws_ / "resume";
  // The server stops reading its input until the resume file exists.
  ASSERT_TRUE(m.SendCommand("pause-input " + resume).ok());
  ASSERT_TRUE(waitLine(m, "Input paused"));
  // More than a pipe holds (96,000 bytes), yet within the longest command
  // (32,000 characters).
  std::string longLine;
  // 32000 three-byte UTF-8 characters make 96000 bytes, more than the pipe holds, yet within the
  // command limit in characters.
  for (int k = 0; k < 32000; ++k) longLine += "字";
  EXPECT_TRUE(m.SendCommand("say " + longLine).ok()) << "begun, and finished once the server reads";
  // While the long line is still being written, a new command is refused rather than spliced into
  // it.
  EXPECT_FALSE(m.SendCommand("say cut in").ok()) << "nothing is written while a line is unfinished";
  testing_support::WriteText(resume, "");
  ASSERT_TRUE(waitLine(m, "Input resumed"));
  ASSERT_TRUE(m.SendCommand("say after").ok());
  ASSERT_TRUE(waitLine(m, "[Server] after"));
  // The newest three lines are the resume notice, the long line whole and "[Server] after"; "cut
  // in" never ran.
  std::vector<std::string> lines = m.recentLines(3);
  EXPECT_EQ(lines.at(0), "Input resumed");
  EXPECT_EQ(lines.at(1), "[Server] " + longLine);
  EXPECT_FALSE(hasLine(m, "[Server] cut in"));
}

// Start must refuse to open a console log that is a symbolic link, and the link's target must
// never be created.
TEST_F(ServerManagerTest, AConsoleLogThatIsASymbolicLinkIsRefused) {
  Config config = InstallTestServer(ws_.path());
  std::filesystem::create_directories(ws_ / "logs");
  ASSERT_EQ(::symlink((ws_ / "elsewhere.txt").c_str(), (ws_ / "logs/console.log").c_str()), 0);
  ServerManager& m = NewManager();
  Status s = m.Start(config);
  EXPECT_THAT(s.message(), ::testing::StartsWith("open " + ws_.path() + "/logs/console.log: "));
  EXPECT_FALSE(m.IsRunning());
  EXPECT_FALSE(ReadText(ws_ / "elsewhere.txt").has_value());
}

}  // namespace
