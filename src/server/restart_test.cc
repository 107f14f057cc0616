// Running unattended with the real test server: a crashed server comes back
// under the same supervisor, wanted stops stay stopped, the loop guard gives up.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <thread>

#include "run_binary.h"
#include "server/crash_record.h"
#include "server/hang_watch.h"
#include "server/messages.h"
#include "server/restart_pause.h"
#include "server/server_link.h"
#include "server/server_manager.h"
#include "server/server_process.h"
#include "test_server.h"
#include "workspace.h"

namespace {

using namespace std::chrono_literals;

using ::testing::HasSubstr;
using ::testing::Not;
using testing_support::InstallTestServer;
using testing_support::NewManager;
using testing_support::ReadText;
using testing_support::RunHestrel;
using testing_support::TestServerOptions;
using testing_support::WaitFor;

class RestartTest : public ::testing::Test {
 protected:
  void TearDown() override { testing_support::KillWorkspaceServer(ws_.path()); }

  Config install(TestServerOptions options, const std::function<void(Config&)>& adjust = {}) {
    options.crashRestart = true;
    Config config = InstallTestServer(ws_.path(), options);
    if (adjust) adjust(config);
    testing_support::WriteText(ws_ / "config.json", EncodeConfig(config));
    return config;
  }
  std::string panelLog() { return ReadText(ws_ / "logs/panel.log").value_or(""); }
  size_t count(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) ++n;
    return n;
  }
  bool supervisorGone() { return !SupervisorAlive(RunFilesOf(ws_.path())); }
  bool done(ServerManager& m) {
    std::vector<std::string> lines = m.recentLines(1);
    return !lines.empty() && IsDoneLine(lines[0]);
  }
  bool hasLine(ServerManager& m, const std::string& line) {
    std::vector<std::string> lines = m.recentLines(1000);
    return std::find(lines.begin(), lines.end(), line) != lines.end();
  }

  testing_support::TempWorkspace ws_;
};

TEST_F(RestartTest, KilledServerComesBackAndTheConsoleGoesOn) {
  Config config = install(testing_support::SavingServer());
  ServerManager& m = NewManager();
  ASSERT_TRUE(m.Start(config).ok());
  std::optional<ServerRecord> first = ReadRecord(RunFilesOf(ws_.path()));
  ASSERT_TRUE(first);
  ASSERT_TRUE(WaitFor([&] { return m.recentLines(1000).size() >= 6; }, 20s));
  std::vector<std::string> before = m.recentLines(1000);

  UniqueFd java = OpenProcessIfSame(first->pid, first->start);
  ASSERT_TRUE(java.valid());
  ASSERT_EQ(PidfdSignal(java.get(), SIGKILL), 0);

  // Back under the same supervisor, with a new process.
  std::optional<ServerRecord> second;
  ASSERT_TRUE(WaitFor(
      [&] {
        second = ReadRecord(RunFilesOf(ws_.path()));
        return second && second->pid != first->pid;
      },
      30s));
  EXPECT_EQ(second->supervisor, first->supervisor);
  // The follower of the first run sees the second run's lines after the first's.
  std::string started = "[panel] 服务器进程已启动 (PID " + std::to_string(second->pid) + ")";
  ASSERT_TRUE(WaitFor([&] { return hasLine(m, started); }, 20s));
  ASSERT_TRUE(WaitFor([&] { return m.recentLines(1).at(0).rfind("Done (", 0) == 0; }, 20s));
  std::vector<std::string> after = m.recentLines(1000);
  ASSERT_GT(after.size(), before.size());
  EXPECT_TRUE(std::equal(before.begin(), before.end(), after.begin()));
  EXPECT_TRUE(hasLine(m, "[panel] 服务器进程意外退出（信号 9 SIGKILL），3 秒后自动重启"));
  EXPECT_TRUE(m.IsRunning());
  EXPECT_EQ(m.Pid(), second->pid);
  ASSERT_TRUE(m.SendCommand("say again").ok());
  EXPECT_TRUE(WaitFor([&] { return hasLine(m, "[Server] again"); }, 20s));

  std::string log = panelLog();
  EXPECT_THAT(log, HasSubstr("CRASH  (信号 9 SIGKILL)\n"));
  EXPECT_THAT(log, HasSubstr("RESTART (第 1 次，3 秒后)\n"));
  EXPECT_EQ(count(log, "START  core=paper ver=1.21.4"), 2u) << log;
  EXPECT_THAT(RunHestrel({"status"}).out, HasSubstr("服务器运行中\n  上次崩溃 "));
  EXPECT_THAT(RunHestrel({"status"}).out, HasSubstr("已自动重启 1 次\n"));

  // A stop now is wanted: it stays down.
  ASSERT_TRUE(m.Stop(config).ok());
  ASSERT_TRUE(WaitFor([&] { return supervisorGone(); }, 20s));
  EXPECT_EQ(count(panelLog(), "CRASH"), 1u);
  EXPECT_TRUE(std::filesystem::exists(ws_ / "servers/saved.txt"));
}

// How the server ended decides; with a restart limit of 0 nothing waits.
TEST_F(RestartTest, HowTheServerEndedDecides) {
  struct Case {
    const char* name;
    TestServerOptions options;
    std::vector<std::string> commands;  // typed into its console, one after the other
    const char* crash;                  // the CRASH event, or nullptr for a wanted stop
  } cases[] = {
      {"exit status 1 after a while", {.exitAfterMs = 300, .exitStatus = 1}, {}, "CRASH  (退出码 1)"},
      {"killed by a signal", {}, {"kill-self KILL"}, "CRASH  (信号 9 SIGKILL)"},
      {"status 0 without the stopping line", {}, {"exit 0"}, "CRASH  (退出码 0)"},
      {"stop typed in its console", {}, {"stop"}, nullptr},
      {"stop typed in its console, with the log prefix", {.extraConf = "logPrefix=true\n"}, {"stop"}, nullptr},
      // Chat and "say" that end in the stopping line's words behind "]: ".
      {"a player's chat like the stopping line, then status 0",
       {.extraConf = "logPrefix=true\n"},
       {"chat Steve ]: Stopping the server", "exit 0"},
       "CRASH  (退出码 0)"},
      {"a say like the stopping line, then status 0",
       {.extraConf = "logPrefix=true\n"},
       {"say ]: Stopping the server", "exit 0"},
       "CRASH  (退出码 0)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing_support::TempWorkspace ws;
    TestServerOptions options = c.options;
    options.crashRestart = true;
    Config config = InstallTestServer(ws.path(), options);
    config.RestartLimit = 0;
    testing_support::WriteText(ws / "config.json", EncodeConfig(config));
    ServerManager& m = NewManager();
    ASSERT_TRUE(m.Start(config).ok());
    if (!c.commands.empty()) {
      ASSERT_TRUE(WaitFor([&] { return done(m); }, 20s));
    }
    for (const std::string& command : c.commands) {
      // One after the other: each line is in the console before the next is sent.
      size_t before = m.recentLines(1000).size();
      ASSERT_TRUE(m.SendCommand(command).ok());
      bool printing = command.rfind("chat ", 0) == 0 || command.rfind("say ", 0) == 0;
      bool answered = !printing || WaitFor([&] { return m.recentLines(1000).size() > before; }, 20s);
      ASSERT_TRUE(answered) << command;
    }
    ASSERT_TRUE(WaitFor([&] { return !SupervisorAlive(RunFilesOf(ws.path())); }, 20s));
    std::string log = ReadText(ws / "logs/panel.log").value_or("");
    std::optional<CrashRecord> record = ReadCrashRecord(RunFilesOf(ws.path()));
    if (c.crash) {
      EXPECT_THAT(log, HasSubstr(c.crash));
      EXPECT_THAT(log, HasSubstr("GIVEUP"));
      ASSERT_TRUE(record);
      EXPECT_TRUE(record->gaveUp);
    } else {
      EXPECT_THAT(log, Not(HasSubstr("CRASH")));
      EXPECT_FALSE(record);
    }
    testing_support::KillWorkspaceServer(ws.path());
  }
}

// A server that crashes at every start is tried as often as allowed, then left down.
TEST_F(RestartTest, CrashAtEveryStartGivesUpAndStatusSaysSo) {
  Config config = install({.exitAfterMs = 200, .exitStatus = 1}, [](Config& c) { c.RestartLimit = 1; });
  ServerManager& m = NewManager();
  ASSERT_TRUE(m.Start(config).ok());
  ASSERT_TRUE(WaitFor([&] { return supervisorGone(); }, 30s));
  std::string log = panelLog();
  EXPECT_EQ(count(log, "CRASH  (退出码 1)"), 2u) << log;
  EXPECT_EQ(count(log, "START  core="), 2u) << log;
  EXPECT_THAT(log, HasSubstr("GIVEUP (10 分钟内已自动重启 1 次，不再重启)"));
  EXPECT_TRUE(WaitFor([&] { return !m.IsRunning(); }, 10s));
  std::string status = RunHestrel({"status"}).out;
  EXPECT_THAT(status, HasSubstr("服务器未运行\n  上次崩溃 "));
  EXPECT_THAT(status, HasSubstr("（退出码 1），已自动重启 1 次后放弃\n"));

  // Mended and started by hand: the note is history, and says so.
  testing_support::WriteText(ws_ / "servers/testserver.conf", "");
  ASSERT_TRUE(m.Start(config).ok());
  status = RunHestrel({"status"}).out;
  EXPECT_THAT(status, HasSubstr("服务器运行中\n  上次崩溃 "));
  EXPECT_THAT(status, HasSubstr("（退出码 1），已自动重启 1 次后放弃，此后已于 "));
  EXPECT_THAT(status, HasSubstr(" 重新启动\n"));
  ASSERT_TRUE(m.Stop(config).ok());
  EXPECT_THAT(RunHestrel({"status"}).out, HasSubstr("服务器未运行\n  上次崩溃 "));
  EXPECT_THAT(RunHestrel({"status"}).out, HasSubstr(" 重新启动\n"));
}

// A server that crashes soon after every start: in the pause before a
// restart, every front end says so, and one stop leaves it down.
TEST_F(RestartTest, AStopDuringThePauseBeforeARestartLeavesItDown) {
  Config config = install({.exitAfterMs = 300, .exitStatus = 1});
  ServerManager& m = NewManager();
  ASSERT_TRUE(m.Start(config).ok());
  // The second pause (10 s) leaves time for every question.
  RunFiles files = RunFilesOf(ws_.path());
  ASSERT_TRUE(WaitFor([&] { return count(panelLog(), "START  core=") == 2; }, 30s)) << panelLog();
  ASSERT_TRUE(WaitFor([&] { return RestartPauseLeft(files).value_or(0s) > 5s; }, 30s)) << panelLog();

  ServerState state = NewManager().State();
  EXPECT_EQ(state.kind, ServerState::Kind::Restarting);
  EXPECT_GT(state.restartIn, 3s);
  testing_support::RunResult status = RunHestrel({"status"});
  EXPECT_THAT(status.out, HasSubstr("服务器已崩溃，"));
  EXPECT_THAT(status.out, HasSubstr(" 秒后自动重启\n"));
  EXPECT_THAT(status.out, Not(HasSubstr("运行中")));
  testing_support::RunResult send = RunHestrel({"send", "list"});
  EXPECT_EQ(send.status, 1);
  EXPECT_THAT(send.err, HasSubstr("服务器已崩溃，"));
  EXPECT_THAT(send.err, Not(HasSubstr("无法连接服务器控制台")));
  testing_support::RunResult start = RunHestrel({"start"});
  EXPECT_EQ(start.status, 1);
  EXPECT_THAT(start.err, HasSubstr("秒后自动重启"));

  testing_support::RunResult stop = RunHestrel({"stop"});
  EXPECT_EQ(stop.status, 0) << stop.out << stop.err;
  EXPECT_THAT(stop.out, HasSubstr("服务器已崩溃，正在取消自动重启"));
  EXPECT_THAT(stop.out, HasSubstr("已关闭。"));
  EXPECT_TRUE(supervisorGone());
  EXPECT_THAT(RunHestrel({"status"}).out, HasSubstr("服务器未运行\n"));
  // Past the end of the pause: still down.
  std::this_thread::sleep_for(11s);
  EXPECT_TRUE(supervisorGone());
  std::string log = panelLog();
  EXPECT_EQ(count(log, "START  core="), 2u) << log;
  EXPECT_THAT(log, HasSubstr("STOP   (已取消自动重启)"));
  EXPECT_FALSE(std::filesystem::exists(RestartPausePath(files)));
}

// An operator's stop after the hang watch began its own: the server stays
// down, and the stop's kill reaches the hung run.
TEST_F(RestartTest, AStopAfterAHangWins) {
  int port = testing_support::FreePort();
  Config config = install({.ignoreStop = true, .serverPort = port}, [](Config& c) { c.HangWatch = true; });
  ServerManager& m = NewManager();
  m.SetSupervisorTiming({.hangInterval = 200ms, .hangLimit = 1s});
  m.SetStopTiming({.timeout = 3s, .interval = 100ms});
  ASSERT_TRUE(m.Start(config).ok());
  std::optional<ServerRecord> first = ReadRecord(RunFilesOf(ws_.path()));
  ASSERT_TRUE(first);
  ASSERT_TRUE(WaitFor([&] { return done(m); }, 20s));
  ASSERT_TRUE(m.SendCommand("ping-off").ok());
  ASSERT_TRUE(WaitFor([&] { return panelLog().find("HANG") != std::string::npos; }, 20s)) << panelLog();
  ASSERT_TRUE(m.Stop(config).ok());
  ASSERT_TRUE(WaitFor([&] { return supervisorGone(); }, 20s)) << panelLog();
  std::this_thread::sleep_for(4s);  // past the pause a crash would have had
  EXPECT_TRUE(supervisorGone());
  std::string log = panelLog();
  EXPECT_EQ(count(log, "START  core="), 1u) << log;
  EXPECT_THAT(log, Not(HasSubstr("CRASH")));
  EXPECT_THAT(log, HasSubstr("KILL   (强制结束)"));
}

// A kill names the run it is meant for: a later run is never hit.
TEST_F(RestartTest, AKillMeantForAnEarlierRunNeverHitsTheNext) {
  Config config = install({});
  ServerManager& m = NewManager();
  ASSERT_TRUE(m.Start(config).ok());
  RunFiles files = RunFilesOf(ws_.path());
  std::optional<ServerRecord> first = ReadRecord(files);
  ASSERT_TRUE(first);
  UniqueFd java = OpenProcessIfSame(first->pid, first->start);
  ASSERT_TRUE(java.valid());
  ASSERT_EQ(PidfdSignal(java.get(), SIGKILL), 0);
  std::optional<ServerRecord> second;
  ASSERT_TRUE(WaitFor(
      [&] {
        second = ReadRecord(files);
        return second && second->pid != first->pid;
      },
      30s));
  ASSERT_TRUE(Request(files, FrameType::Kill, EncodeKill({first->pid, first->start})).ok());
  std::this_thread::sleep_for(1s);
  EXPECT_TRUE(RecordedServerAlive(*second, config.ServersDir()));
  // The kill meant for it ends it, and it stays down.
  ASSERT_TRUE(Request(files, FrameType::Kill, EncodeKill({second->pid, second->start})).ok());
  ASSERT_TRUE(WaitFor([&] { return supervisorGone(); }, 20s));
  EXPECT_FALSE(RecordedServerAlive(*second, config.ServersDir()));
  EXPECT_EQ(count(panelLog(), "START  core="), 2u);
}

// A start whose server dies at once (a heap Java cannot reserve) fails with
// the server's own words and is not tried again.
TEST_F(RestartTest, AStartThatFailsAtOnceSaysWhyAndIsNotRestarted) {
  Config config = install({}, [](Config& c) { c.MaxMem = "4000000T"; });
  testing_support::RunResult start = RunHestrel({"start"});
  EXPECT_EQ(start.status, 1) << start.out;
  EXPECT_THAT(start.out, Not(HasSubstr("已在后台启动")));
  EXPECT_THAT(start.err, HasSubstr("服务器启动后随即退出（退出码 1），未自动重启"));
  EXPECT_THAT(start.err, HasSubstr("Could not reserve enough space"));
  EXPECT_TRUE(supervisorGone());
  std::this_thread::sleep_for(4s);  // past the pause a crash would have had
  std::string log = panelLog();
  EXPECT_EQ(count(log, "START  core="), 1u) << log;
  EXPECT_THAT(log, HasSubstr("GIVEUP (启动后随即退出，不自动重启)"));
  EXPECT_THAT(log, Not(HasSubstr("RESTART")));
  // The manager's start (the menu's and the panel's) fails the same way.
  ServerManager& m = NewManager();
  Status s = m.Start(config);
  EXPECT_FALSE(s.ok());
  EXPECT_THAT(s.message(), HasSubstr("Could not reserve enough space"));
  EXPECT_FALSE(m.IsRunning());
}

// A restart that cannot launch (the Java command gone meanwhile) leaves the
// server down, and says so.
TEST_F(RestartTest, ARestartThatCannotLaunchGivesUp) {
  std::string wrapper = ws_ / "java-wrapper";
  testing_support::WriteText(wrapper, "#!/bin/sh\nexec java \"$@\"\n");
  ::chmod(wrapper.c_str(), 0755);
  Config config = install({.javaPath = wrapper});
  ServerManager& m = NewManager();
  ASSERT_TRUE(m.Start(config).ok());
  std::optional<ServerRecord> first = ReadRecord(RunFilesOf(ws_.path()));
  ASSERT_TRUE(first);
  ASSERT_EQ(::unlink(wrapper.c_str()), 0);
  UniqueFd java = OpenProcessIfSame(first->pid, first->start);
  ASSERT_TRUE(java.valid());
  ASSERT_EQ(PidfdSignal(java.get(), SIGKILL), 0);
  ASSERT_TRUE(WaitFor([&] { return supervisorGone(); }, 30s));
  std::string log = panelLog();
  EXPECT_THAT(log, HasSubstr("RESTART (第 1 次，3 秒后)"));
  EXPECT_THAT(log, HasSubstr("GIVEUP (自动重启失败: "));
  EXPECT_EQ(count(log, "START  core="), 1u) << log;
  EXPECT_THAT(RunHestrel({"status"}).out, HasSubstr("（信号 9 SIGKILL），已自动重启 1 次后放弃\n"));
}

// Restarts off: the crash is recorded, the server stays down.
TEST_F(RestartTest, RestartsOffLeaveItDown) {
  Config config = install({.exitAfterMs = 200, .exitStatus = 1}, [](Config& c) { c.CrashRestart = false; });
  ServerManager& m = NewManager();
  ASSERT_TRUE(m.Start(config).ok());
  ASSERT_TRUE(WaitFor([&] { return supervisorGone(); }, 20s));
  std::string log = panelLog();
  EXPECT_EQ(count(log, "CRASH  (退出码 1)"), 1u) << log;
  EXPECT_EQ(count(log, "START  core="), 1u) << log;
  EXPECT_THAT(log, Not(HasSubstr("RESTART")));
  EXPECT_THAT(RunHestrel({"status"}).out, HasSubstr("（退出码 1），未自动重启\n"));
}

}  // namespace
