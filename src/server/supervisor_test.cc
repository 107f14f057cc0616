// The server as a background service of the workspace: started by one run,
// seen and controlled by the next.
#include "server/supervisor.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "recording_reporter.h"
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <zlib.h>

#include <algorithm>
#include <climits>
#include <filesystem>
#include <regex>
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
using ::testing::IsEmpty;
using ::testing::Not;
using testing_support::HestrelBinary;
using testing_support::InstallTestServer;
using testing_support::NewManager;
using testing_support::ReadText;
using testing_support::RunHestrel;
using testing_support::RunProgram;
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

// A file's lines; a gzip file's through zlib's reader.
std::vector<std::string> linesOf(const std::string& path) {
  std::string text;
  if (path.ends_with(".gz")) {
    gzFile gz = gzopen(path.c_str(), "rb");
    EXPECT_NE(gz, nullptr) << path;
    if (!gz) return {};
    char buf[65536];
    for (int n; (n = gzread(gz, buf, sizeof buf)) > 0;) text.append(buf, static_cast<size_t>(n));
    gzclose(gz);
  } else {
    text = ReadText(path).value_or("");
  }
  std::vector<std::string> lines;
  for (size_t at = 0, nl; (nl = text.find('\n', at)) != std::string::npos; at = nl + 1)
    lines.push_back(text.substr(at, nl - at));
  return lines;
}

// A flood of the server's output past the size setting: console.log is
// rotated (older files compressed) with every line dated, whole and once, in
// order; moved aside by hand, it starts again at the next line.
TEST_F(SupervisorTest, TheConsoleLogIsDatedAndRotatedWithNothingLostAndFollowsAMove) {
  Config config = InstallTestServer(ws_.path());
  config.LogMaxMiB = 1;
  config.LogKeep = 100;
  testing_support::WriteText(ws_ / "config.json", EncodeConfig(config));
  ServerManager& m = NewManager();
  ASSERT_TRUE(m.Start(config).ok());
  constexpr int kLines = 100000;  // about 3.5 MB with the dates
  ASSERT_TRUE(m.SendCommand("flood " + std::to_string(kLines)).ok());
  ASSERT_TRUE(WaitFor([&] { return consoleLog().find("] flood done\n") != std::string::npos; }, 60s));
  ASSERT_EQ(::rename((ws_ / "logs/console.log").c_str(), (ws_ / "logs/moved.log").c_str()), 0);
  std::this_thread::sleep_for(1100ms);  // the log looks at its path at most once a second
  ASSERT_TRUE(m.SendCommand("say after the move").ok());
  ASSERT_TRUE(WaitFor([&] { return consoleLog().find("] [Server] after the move\n") != std::string::npos; }, 10s));
  ASSERT_TRUE(m.Stop(config).ok());
  EXPECT_THAT(ReadText(ws_ / "logs/moved.log").value_or(""), Not(HasSubstr("after the move")));

  std::vector<std::string> rotated;
  for (const auto& e : std::filesystem::directory_iterator(ws_ / "logs")) {
    std::string name = e.path().filename();
    if (name.starts_with("console.log.")) rotated.push_back(name);
  }
  std::sort(rotated.begin(), rotated.end());
  ASSERT_GE(rotated.size(), 3u);
  EXPECT_TRUE(rotated[0].ends_with(".gz")) << rotated[0];
  std::vector<std::string> lines;
  for (const std::string& name : rotated) {
    std::vector<std::string> l = linesOf(ws_ / ("logs/" + name));
    EXPECT_LE(l.size() * 30, 1u << 20) << name;
    lines.insert(lines.end(), l.begin(), l.end());
  }
  for (const char* name : {"logs/moved.log", "logs/console.log"}) {
    std::vector<std::string> l = linesOf(ws_ / name);
    lines.insert(lines.end(), l.begin(), l.end());
  }
  static const std::regex kDated(R"(\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\] .*)");
  int next = 1;
  for (const std::string& line : lines) {
    ASSERT_TRUE(std::regex_match(line, kDated)) << line;
    std::string text = line.substr(22);
    if (text.starts_with("flood ") && text != "flood done") {
      ASSERT_EQ(text, "flood " + std::to_string(next)) << "lost or repeated";
      ++next;
    }
  }
  EXPECT_EQ(next, kLines + 1);
}

// A countdown asked by one run goes on in the supervisor: the players hear
// it at its marks, a cancel tells them, a restart brings the server back
// under the same supervisor, a stop leaves it down; none is a crash.
TEST_F(SupervisorTest, ACountdownIsAnnouncedCarriedOutAndCanBeCancelled) {
  Config config = InstallTestServer(ws_.path(), testing_support::SavingServer());
  config.CountdownRestartText = "{time}后重启，请找安全的地方下线";
  testing_support::WriteText(ws_ / "config.json", EncodeConfig(config));
  startInAnotherRun();
  ServerRecord first = record();
  auto heard = [&](const std::string& text) {
    return WaitFor([&] { return consoleLog().find("] [Server] " + text + "\n") != std::string::npos; }, 20s);
  };

  auto r = RunHestrel({"stop", "--in", "60"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_THAT(r.out, HasSubstr("已开始倒计时：1 分钟后关闭"));
  EXPECT_TRUE(heard("服务器将在 1 分钟 后关闭")) << consoleLog();
  // Every run's status shows it.
  EXPECT_THAT(status(), ::testing::MatchesRegex("(.|\n)*服务器运行中\n  将于 [0-9]{2}:[0-9]{2}:[0-9]{2} 关闭\n"));
  EXPECT_THAT(RunHestrel({"status", "--json"}).out, HasSubstr("\"countdown\":\"将于 "));
  r = RunHestrel({"restart", "--in", "5"});
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(r.err, HasSubstr("已有一个倒计时：将于 "));
  EXPECT_THAT(r.err, HasSubstr(" 关闭"));
  r = RunHestrel({"stop", "--cancel"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(heard("服务器关闭已取消")) << consoleLog();
  EXPECT_THAT(status(), EndsWith(kRunning));
  r = RunHestrel({"stop", "--cancel"});
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(r.err, HasSubstr("没有等待执行的倒计时"));
  for (const char* bad : {"0", "3601", "x"}) {
    r = RunHestrel({"stop", "--in", bad});
    EXPECT_EQ(r.status, 1) << bad;
    EXPECT_THAT(r.err, HasSubstr("用法: hestrel stop [--in 秒数（1 到 3600）]")) << bad;
  }

  r = RunHestrel({"restart", "--in", "3"});
  ASSERT_EQ(r.status, 0) << r.err;
  ASSERT_TRUE(WaitFor(
      [&] {
        std::optional<ServerRecord> now = ReadRecord(RunFilesOf(ws_.path()));
        return now && now->pid != first.pid;
      },
      20s))
      << panelLog();
  ServerRecord second = record();
  EXPECT_EQ(second.supervisor, first.supervisor);
  std::string console = consoleLog();
  size_t three = console.find("] [Server] 3 秒后重启，请找安全的地方下线\n");
  size_t two = console.find("] [Server] 2 秒后重启，请找安全的地方下线\n");
  size_t one = console.find("] [Server] 1 秒后重启，请找安全的地方下线\n");
  EXPECT_TRUE(three != std::string::npos && three < two && two < one && one != std::string::npos) << console;
  // The record is written before the START line.
  EXPECT_TRUE(WaitFor([&] { return count(panelLog(), "START  core=") == 2; }, 10s)) << panelLog();
  EXPECT_THAT(panelLog(), HasSubstr("RESTART (倒计时结束)"));

  r = RunHestrel({"stop", "--in", "2"});
  ASSERT_EQ(r.status, 0) << r.err;
  ASSERT_TRUE(WaitFor([&] { return !SupervisorAlive(RunFilesOf(ws_.path())); }, 20s)) << panelLog();
  EXPECT_TRUE(heard("服务器将在 1 秒 后关闭"));
  EXPECT_EQ(ReadText(ws_ / "servers/saved.txt"), "saved\n");
  EXPECT_THAT(panelLog(), HasSubstr("STOP   (倒计时结束)"));
  EXPECT_THAT(panelLog(), Not(HasSubstr("CRASH")));
  EXPECT_THAT(status(), EndsWith(kNotRunning));
}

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
  // Asking connects nothing; following is the explicit step.
  EXPECT_THAT(m.recentLines(1), IsEmpty());
  ASSERT_TRUE(m.Attach());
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
  // With crash restarts off (the test server's setting); the crash is noted under the status.
  ASSERT_TRUE(WaitFor([&] { return status().find(kNotRunning) != std::string::npos; }, 10s));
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
  EXPECT_EQ(m.Start(InstallTestServer(ws_.path(), testing_support::SavingServer())).message(),
            "服务器已在运行");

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

// While the supervisor holds its lock the server runs, also when this run
// cannot reach its console; the server is then stopped through its record.
TEST_F(SupervisorTest, AServerWhoseConsoleCannotBeReachedStillRunsAndStops) {
  RunFiles files = RunFilesOf(ws_.path());
  struct Case {
    const char* name;
    bool otherUser;                                // started by another user, whose supervisor refuses us
    std::function<void(const ServerRecord&)> cut;  // makes the console unreachable
    std::function<void(const ServerRecord&)> mend;
  } cases[] = {
      {"socket removed", false, [&](const ServerRecord&) { ::unlink(files.socket.c_str()); }, nullptr},
      {"supervisor not answering", false,
       [](const ServerRecord& r) { kill(r.supervisor, r.supervisorStart, SIGSTOP); },
       [](const ServerRecord& r) { kill(r.supervisor, r.supervisorStart, SIGCONT); }},
      {"started by another user", true, nullptr, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.otherUser && ::geteuid() != 0) continue;  // only root can act as another user
    testing_support::RemoveTree(ws_.path() + "/servers");
    testing_support::RemoveTree(ws_.path() + "/run");
    testing_support::RemoveTree(ws_.path() + "/logs");
    Config config = InstallTestServer(ws_.path(), testing_support::SavingServer());
    if (c.otherUser) {
      ASSERT_EQ(RunProgram({"chown", "-R", "nobody:nogroup", ws_.path()}).status, 0);
      auto r = RunProgram(
          {"setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups", HestrelBinary(), "start"});
      ASSERT_EQ(r.status, 0) << r.err;
      ASSERT_TRUE(WaitFor([&] { return consoleLog().find("] Done (") != std::string::npos; }, 20s));
    } else {
      startInAnotherRun();
    }
    ServerRecord r = record();
    if (c.cut) c.cut(r);

    ServerManager& m = NewManager();
    EXPECT_TRUE(m.IsRunning());
    EXPECT_EQ(m.Pid(), r.pid);
    EXPECT_EQ(m.Start(config).message(), "服务器已在运行");
    EXPECT_EQ(m.SendCommand("list").message(), "无法连接服务器控制台");
    testing_support::RecordingReporter reporter;
    Status s = m.Stop(config, reporter);
    EXPECT_EQ(reporter.lines, std::vector<std::string>{"step: 正在保存存档并关闭服务器（发送 stop）..."});
    EXPECT_TRUE(s.ok()) << s.message();
    EXPECT_EQ(ReadText(ws_ / "servers/saved.txt"), "saved\n");
    EXPECT_FALSE(RecordedServerAlive(r, ws_.path() + "/servers"));
    if (c.mend) c.mend(r);
    EXPECT_TRUE(WaitFor([&] { return !SupervisorAlive(files); }, 10s));
    EXPECT_FALSE(m.IsRunning());
    testing_support::KillWorkspaceServer(ws_.path());
  }
}

// A window of long lines larger than the limit on what a run may leave
// unread is still replayed to a run that attaches.
TEST_F(SupervisorTest, AReplayLargerThanTheBacklogLimitIsStillSent) {
  Config config = InstallTestServer(ws_.path());
  config.LogMaxMiB = 64;  // the 20 MiB of long lines stay in one console.log
  testing_support::WriteText(ws_ / "config.json", EncodeConfig(config));
  startInAnotherRun();
  for (int k = 0; k < 20; ++k)
    ASSERT_TRUE(Request(RunFilesOf(ws_.path()), FrameType::Command, "long 1048575").ok());
  ASSERT_TRUE(WaitFor([&] { return count(consoleLog(), "] after long\n") == 20; }, 30s));
  ServerManager& m = NewManager();
  ASSERT_TRUE(m.Attach());
  EXPECT_EQ(m.recentLines(2).at(0), std::string(1048575, 'x'));
  ASSERT_TRUE(m.SendCommand("say attached").ok());
  EXPECT_TRUE(WaitFor([&] { return m.recentLines(1).at(0) == "[Server] attached"; }, 10s));
}

// Without pidfd_open (older kernels, sandboxes), for the supervisor and for
// the run that stops the server.
TEST_F(SupervisorTest, WithoutPidfdsStopSignalsTheRecordedServerAndAnExitIsSeen) {
  auto noPidfd = [](std::vector<std::string> args) {
    std::vector<std::string> argv{HESTREL_SYSCALL_FAIL, "pidfd_open=ENOSYS", "--", HestrelBinary()};
    argv.insert(argv.end(), args.begin(), args.end());
    return RunProgram(argv);
  };
  InstallTestServer(ws_.path(), testing_support::SavingServer());
  auto started = noPidfd({"start"});
  ASSERT_EQ(started.status, 0) << started.err;
  ASSERT_TRUE(WaitFor([&] { return consoleLog().find("] Done (") != std::string::npos; }, 20s));
  // A server whose supervisor has died is stopped through its record.
  ServerRecord r = record();
  kill(r.supervisor, r.supervisorStart, SIGKILL);
  ASSERT_TRUE(WaitFor([&] { return !SupervisorAlive(RunFilesOf(ws_.path())); }, 10s));
  auto stop = noPidfd({"stop"});
  EXPECT_EQ(stop.status, 0) << stop.err;
  EXPECT_THAT(stop.out, EndsWith("  正在保存存档并关闭服务器（发送 stop）...\n已关闭。\n"));
  EXPECT_EQ(ReadText(ws_ / "servers/saved.txt"), "saved\n");
  EXPECT_FALSE(RecordedServerAlive(r, ws_.path() + "/servers"));
  EXPECT_THAT(status(), EndsWith(kNotRunning));

  // The supervisor sees its server's exit while a child of the server still
  // holds the output open.
  started = noPidfd({"start"});
  ASSERT_EQ(started.status, 0) << started.err;
  ASSERT_TRUE(Request(RunFilesOf(ws_.path()), FrameType::Command, "spawn-exit 20").ok());
  // An exit without the stopping line is a crash, noted under the status.
  EXPECT_TRUE(WaitFor([&] { return status().find(kNotRunning) != std::string::npos; }, 8s));
  EXPECT_EQ(count(panelLog(), "] STOP   (进程退出)\n"), 2u) << panelLog();
}

// A record that cannot be written (full disk) fails the start: the server
// would otherwise be a stranger to every later run once its supervisor died.
TEST_F(SupervisorTest, AStartThatCannotRecordItsServerFailsAndLeavesNothingRunning) {
  InstallTestServer(ws_.path());
  auto r = RunProgram({HESTREL_SYSCALL_FAIL, "rename=ENOSPC", "renameat=ENOSPC", "renameat2=ENOSPC", "--",
                       HestrelBinary(), "start"});
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(r.err, HasSubstr("启动失败: 无法记录服务器进程: rename "));
  EXPECT_THAT(r.err, HasSubstr("No space left on device"));
  EXPECT_TRUE(WaitFor([&] { return !SupervisorAlive(RunFilesOf(ws_.path())); }, 10s));
  EXPECT_FALSE(ReadText(ws_ / "run/server.pid").has_value());
  // No process works in the servers folder any more.
  char want[PATH_MAX];
  ASSERT_NE(realpath((ws_.path() + "/servers").c_str(), want), nullptr);
  auto serversInUse = [&] {
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
      std::error_code ec;
      if (std::filesystem::read_symlink(entry.path() / "cwd", ec).string() == want) return true;
    }
    return false;
  };
  EXPECT_TRUE(WaitFor([&] { return !serversInUse(); }, 10s));
  startInAnotherRun();
  EXPECT_EQ(count(panelLog(), "START"), 1u);
}

TEST_F(SupervisorTest, StartingNeedsNeitherTheOperatorsEnvironmentNorManyDescriptors) {
  InstallTestServer(ws_.path());
  struct Case {
    const char* name;
    std::vector<std::string> prefix;
    std::optional<std::string> role;  // HESTREL_SUPERVISOR in the operator's environment
  } cases[] = {
      {"role variable 0", {}, "0"},
      {"role variable 1", {}, "1"},
      {"role variable empty", {}, ""},
      {"descriptor limit 64", {"prlimit", "--nofile=64:64", "--"}, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing_support::RunOptions options;
    options.env["HESTREL_SUPERVISOR"] = c.role;
    std::vector<std::string> argv = c.prefix;
    argv.push_back(HestrelBinary());
    argv.push_back("start");
    auto r = RunProgram(argv, options);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_THAT(r.out, EndsWith(kStarted));
    EXPECT_TRUE(WaitFor([&] { return status().ends_with(kRunning); }, 10s));
    EXPECT_EQ(RunHestrel({"stop"}, options).status, 0);
    EXPECT_THAT(status(), EndsWith(kNotRunning));
  }
}

// The supervisor out of descriptors (its limit lowered under it): it turns
// runs away instead of spinning, and a poll that fails does not end serving.
TEST_F(SupervisorTest, RunningOutOfDescriptorsNeitherSpinsNorEndsServing) {
  InstallTestServer(ws_.path());
  startInAnotherRun();
  RunFiles files = RunFilesOf(ws_.path());
  ServerRecord r = record();
  rlimit old{};
  ASSERT_EQ(prlimit(r.supervisor, RLIMIT_NOFILE, nullptr, &old), 0);
  auto limit = [&](rlim_t soft) {
    rlimit l{soft, old.rlim_max};
    ASSERT_EQ(prlimit(r.supervisor, RLIMIT_NOFILE, &l, nullptr), 0);
  };
  // One attached run, so that the loop polls one client.
  Result<UniqueFd> attached = ConnectSupervisor(files, 10000);
  ASSERT_TRUE(attached.ok());
  ASSERT_TRUE(SendAll(attached->get(), EncodeFrame(FrameType::Attach, "")).ok());
  FrameReader reader(attached->get());
  FrameType type;
  std::string payload;
  do {
    ASSERT_EQ(reader.Next(&type, &payload), FrameReader::Outcome::Frame);
  } while (type != FrameType::Sync);

  // Out of descriptors: runs beyond the limit are turned away at once, not
  // left waiting while the supervisor spins on its queue.
  limit(32);
  std::vector<UniqueFd> idle;
  for (int k = 0; k < 40; ++k) {
    Result<UniqueFd> conn = ConnectSupervisor(files, 10000);
    ASSERT_TRUE(conn.ok());
    idle.push_back(std::move(*conn));
  }
  FrameReader refusedReader(idle.back().get());
  EXPECT_EQ(refusedReader.Next(&type, &payload), FrameReader::Outcome::End);
  // Fewer descriptors allowed than it polls: every poll fails for a while.
  limit(2);
  ASSERT_TRUE(SendAll(attached->get(), "x").ok());  // wakes the loop into the failing poll
  std::this_thread::sleep_for(300ms);
  limit(old.rlim_cur);
  // Serving goes on: a command arrives, and the attached run sees its line.
  ASSERT_TRUE(Request(files, FrameType::Command, "say still served").ok());
  bool seen = false;
  while (!seen && reader.Next(&type, &payload) == FrameReader::Outcome::Frame) {
    uint64_t seq;
    std::string line;
    seen =
        type == FrameType::Line && DecodeLinePayload(payload, &seq, &line) && line == "[Server] still served";
  }
  EXPECT_TRUE(seen);
}

}  // namespace

// `hestrel restart` at once is a new run of the server; --when-empty waits
// for the players at most its time, then the countdown goes on all the same.
TEST_F(SupervisorTest, ARestartAtOnceAndAStopThatWaitsForThePlayersAtMostItsTime) {
  InstallTestServer(ws_.path(), {.saveFile = "saved.txt",
                                 .serverPort = testing_support::FreePort(),
                                 .extraConf = "players=alice\n"});
  startInAnotherRun();
  ServerRecord first = record();
  auto r = RunHestrel({"restart"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_THAT(r.out, HasSubstr("服务器已关闭，3 秒后重启..."));
  EXPECT_THAT(r.out, HasSubstr("已重启。"));
  EXPECT_NE(record().pid, first.pid);
  EXPECT_THAT(status(), EndsWith(kRunning));

  for (const char* bad : {"--when-empty=0", "--when-empty=x", "--in"}) {
    r = RunHestrel({"stop", bad});
    EXPECT_EQ(r.status, 1) << bad;
    EXPECT_THAT(r.err, HasSubstr("用法: hestrel stop [--in 秒数（1 到 3600）] [--when-empty[=最多等待秒数]]")) << bad;
  }
  r = RunHestrel({"stop", "--when-empty=2", "--in", "1"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_THAT(r.out, HasSubstr("等待玩家全部下线（最多 2 秒）...\n仍有玩家在线，不再等待。\n已开始倒计时：1 秒后关闭"));
  ASSERT_TRUE(WaitFor([&] { return !SupervisorAlive(RunFilesOf(ws_.path())); }, 20s)) << panelLog();
  EXPECT_EQ(ReadText(ws_ / "servers/saved.txt"), "saved\n");
}
