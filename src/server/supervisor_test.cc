// The server as a background service of the workspace: started by one run,
// seen and controlled by the next.
#include "server/supervisor.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <thread>

#include "base/fd.h"
#include "run_binary.h"
#include "server/server_link.h"
#include "server/server_manager.h"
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
using testing_support::RunHestrel;
using testing_support::WaitFor;

const char kStarted[] = "已在后台启动（Linux）。用 hestrel status 查看状态。\n";
const char kRunning[] = "服务器运行中\n";
const char kNotRunning[] = "服务器未运行\n";

class SupervisorTest : public ::testing::Test {
 protected:
  void TearDown() override { testing_support::KillWorkspaceServer(ws_.path()); }

  std::string panelLog() { return ReadText(ws_ / "logs/panel.log").value_or(""); }
  std::string consoleLog() { return ReadText(ws_ / "logs/console.log").value_or(""); }
  size_t count(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) ++n;
    return n;
  }
  std::string status() { return RunHestrel({"status"}).out; }
  ServerRecord record() {
    std::optional<ServerRecord> r = ReadRecord(RunFilesOf(ws_.path()));
    EXPECT_TRUE(r.has_value());
    return r.value_or(ServerRecord());
  }
  void startInAnotherRun() {
    auto r = RunHestrel({"start"});
    ASSERT_EQ(r.status, 0) << r.err;
    ASSERT_THAT(r.out, EndsWith(kStarted));
    ASSERT_TRUE(WaitFor([&] { return consoleLog().find("] Done (") != std::string::npos; }, 20s));
  }
  static void kill(pid_t pid, uint64_t start, int sig) {
    UniqueFd fd = OpenProcessIfSame(pid, start);
    ASSERT_TRUE(fd.valid());
    PidfdSignal(fd.get(), sig);
  }

  testing_support::TempWorkspace ws_;
};

TEST_F(SupervisorTest, AServerStartedByOneRunIsControlledByTheNext) {
  InstallTestServer(ws_.path(), testing_support::SavingServer());
  startInAnotherRun();
  EXPECT_THAT(status(), EndsWith(kRunning));

  // Its output reaches the console log while no run of ours is open.
  ASSERT_TRUE(Request(RunFilesOf(ws_.path()), FrameType::Command, "flood 200000").ok());
  ASSERT_TRUE(WaitFor([&] { return consoleLog().find("] flood done\n") != std::string::npos; }, 60s));

  // A later run sees the same server with its recent lines and new ones live.
  ServerManager& m = NewManager();
  ASSERT_TRUE(m.IsRunning());
  EXPECT_EQ(m.Pid(), record().pid);
  EXPECT_EQ(m.recentLines(1).at(0), "flood done");
  EXPECT_EQ(m.linesSince(0).count, 1000u);
  ASSERT_TRUE(m.SendCommand("say from a later run").ok());
  EXPECT_TRUE(WaitFor([&] { return m.recentLines(1).at(0) == "[Server] from a later run"; }, 10s));
  EXPECT_EQ(m.Start(Config()).message(), "服务器已在运行");

  auto stop = RunHestrel({"stop"});
  EXPECT_EQ(stop.status, 0) << stop.err;
  EXPECT_THAT(stop.out, EndsWith("  正在保存存档并关闭服务器（发送 stop）...\n已关闭。\n"));
  EXPECT_EQ(ReadText(ws_ / "servers/saved.txt"), "saved\n");
  std::string panel = panelLog();
  EXPECT_EQ(count(panel, "] START  core=paper ver=1.21.4\n"), 1u);
  EXPECT_EQ(count(panel, "] STOP   (进程退出)\n"), 1u);
  EXPECT_EQ(count(panel, "] STOP   (正常关闭)\n"), 1u);
  // The open run hears of the end too.
  EXPECT_TRUE(WaitFor([&] { return !m.IsRunning(); }, 10s));
  EXPECT_EQ(m.recentLines(1).at(0), "[panel] 服务器进程已退出");

  EXPECT_THAT(status(), EndsWith(kNotRunning));
  auto again = RunHestrel({"stop"});
  EXPECT_EQ(again.status, 1);
  EXPECT_EQ(again.err, "错误: 服务器未在运行\n");
  EXPECT_THAT(again.out, Not(HasSubstr("正在保存")));
}

TEST_F(SupervisorTest, AKilledServerIsNotRunningAndItsEndIsRecordedOnce) {
  InstallTestServer(ws_.path());
  startInAnotherRun();
  ServerRecord r = record();
  kill(r.pid, r.start, SIGKILL);
  ASSERT_TRUE(WaitFor([&] { return status().ends_with(kNotRunning); }, 10s));
  EXPECT_TRUE(WaitFor([&] { return !SupervisorAlive(RunFilesOf(ws_.path())); }, 10s));
  EXPECT_EQ(count(panelLog(), "] STOP   (进程退出)\n"), 1u);
  EXPECT_FALSE(ReadText(ws_ / "run/server.pid").has_value());
  EXPECT_THAT(consoleLog(), Not(HasSubstr("服务器进程已退出")));
}

TEST_F(SupervisorTest, AServerWhoseSupervisorWasKilledStaysUnderControl) {
  InstallTestServer(ws_.path(), testing_support::SavingServer());
  startInAnotherRun();
  ServerRecord r = record();
  kill(r.supervisor, r.supervisorStart, SIGKILL);
  ASSERT_TRUE(WaitFor([&] { return !SupervisorAlive(RunFilesOf(ws_.path())); }, 10s));

  // The server still holds the world and the port: it counts as running.
  EXPECT_THAT(status(), EndsWith(kRunning));
  ServerManager& m = NewManager();
  EXPECT_TRUE(m.IsRunning());
  EXPECT_EQ(m.Pid(), r.pid);
  EXPECT_EQ(m.Start(InstallTestServer(ws_.path(), testing_support::SavingServer())).message(), "服务器已在运行");

  // Stop asks it to save and stop without its console.
  auto stop = RunHestrel({"stop"});
  EXPECT_EQ(stop.status, 0) << stop.err;
  EXPECT_THAT(stop.out, EndsWith("  正在保存存档并关闭服务器（发送 stop）...\n已关闭。\n"));
  EXPECT_EQ(ReadText(ws_ / "servers/saved.txt"), "saved\n");
  EXPECT_THAT(status(), EndsWith(kNotRunning));
  EXPECT_FALSE(ReadText(ws_ / "run/server.pid").has_value());
  EXPECT_EQ(count(panelLog(), "] STOP   (进程退出)\n"), 1u);
  EXPECT_EQ(count(panelLog(), "] STOP   (正常关闭)\n"), 1u);
}

TEST_F(SupervisorTest, ARecordOfAnUnrelatedProcessIsNeverTakenForTheServer) {
  Config config = InstallTestServer(ws_.path());
  // A live process whose id and start time the record names exactly.
  pid_t sleeper;
  char arg0[] = "sleep", arg1[] = "30";
  char* argv[] = {arg0, arg1, nullptr};
  ASSERT_EQ(posix_spawnp(&sleeper, "sleep", nullptr, nullptr, argv, environ), 0);
  ServerRecord forged;
  forged.pid = sleeper;
  forged.start = ProcessStartTime(sleeper).value();
  forged.supervisor = sleeper;
  forged.supervisorStart = forged.start;
  forged.boot = BootId();
  RunFiles files = RunFilesOf(ws_.path());
  ASSERT_TRUE(EnsureRunDir(files).ok());
  testing_support::WriteText(files.record, EncodeRecord(forged));

  EXPECT_THAT(status(), EndsWith(kNotRunning));
  auto stop = RunHestrel({"stop"});
  EXPECT_EQ(stop.err, "错误: 服务器未在运行\n");
  EXPECT_FALSE(ReadText(files.record).has_value());
  // Untouched by any signal.
  int st;
  EXPECT_EQ(waitpid(sleeper, &st, WNOHANG), 0);
  ::kill(sleeper, SIGKILL);
  waitpid(sleeper, &st, 0);
  EXPECT_TRUE(WIFSIGNALED(st) && WTERMSIG(st) == SIGKILL);

  ServerManager& m = NewManager();
  EXPECT_TRUE(m.Start(config).ok());
}

TEST_F(SupervisorTest, TwoRunsStartingAtOnceStartOneServer) {
  InstallTestServer(ws_.path());
  testing_support::RunResult a, b;
  std::thread ta([&] { a = RunHestrel({"start"}); });
  std::thread tb([&] { b = RunHestrel({"start"}); });
  ta.join();
  tb.join();
  EXPECT_EQ(a.status + b.status, 1) << a.err << b.err;
  EXPECT_EQ((a.status ? a : b).err, "错误: 服务器已在运行\n");
  EXPECT_THAT((a.status ? b : a).out, EndsWith(kStarted));
  EXPECT_EQ(count(panelLog(), "START"), 1u);
  EXPECT_EQ(count(consoleLog(), "服务器进程已启动"), 1u);
}

// The one real wait of the full 30 seconds.
TEST_F(SupervisorTest, StopKillsAServerThatIgnoresStopAfterThirtySeconds) {
  InstallTestServer(ws_.path(), testing_support::IgnoringStopServer());
  startInAnotherRun();
  auto begin = std::chrono::steady_clock::now();
  auto stop = RunHestrel({"stop"});
  auto took = std::chrono::steady_clock::now() - begin;
  EXPECT_EQ(stop.status, 0) << stop.err;
  EXPECT_THAT(
      stop.out,
      EndsWith("  正在保存存档并关闭服务器（发送 stop）...\n  30 秒未退出，强制结束进程。\n已关闭。\n"));
  EXPECT_GE(took, 30s);
  EXPECT_LT(took, 40s);
  EXPECT_THAT(panelLog(), HasSubstr("] KILL   (强制结束)\n"));
  EXPECT_THAT(consoleLog(), HasSubstr("] Ignoring stop\n"));
  EXPECT_TRUE(WaitFor([&] { return status().ends_with(kNotRunning); }, 10s));
  EXPECT_EQ(count(panelLog(), "] STOP   (进程退出)\n"), 1u);
}

}  // namespace
