/*
 * Tests the status views and ReadStatus against a temporary workspace. The rendering tests build
 * ServerStatus snapshots by hand and compare each view's text: StatusLine, StatusReport,
 * StatusCommandText and the StatusJson fields. No server is involved in them. The reading test
 * drives ReadStatus through a FakeServer whose state and running flag it sets, plus a crash record
 * written into the run files.
 */
#include "ops/status.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include "base/fs.h"
#include "recording_reporter.h"
#include "server/crash_record.h"
#include "workspace.h"
#include "workspace/run_files.h"

namespace {

using namespace std::chrono_literals;
using testing_support::FakeServer;
using Kind = ServerState::Kind;

// A config that counts as set up, with values chosen so the expected texts can be written out
// literally: MinMem 1G and MaxMem 2G appear as "1G~2G" in the status line and as "1G ~ 2G" in the
// report.
Config installed() {
  Config c;
  c.Initialized = true;
  c.Core = "paper";
  c.MCVersion = "1.21.1";
  c.ServerJar = "paper-1.21.1.jar";
  c.MinMem = "1G";
  c.MaxMem = "2G";
  c.Port = 25566;
  return c;
}

// Every view of every state, in the words the menu, `hestrel status` and the
// panel have always used.
TEST(StatusOp, EveryViewOfEveryState) {
  testing_support::TempWorkspace ws;
  Config config = installed();
  std::string settings = "paper 1.21.1 (paper-1.21.1.jar) | 内存 1G~2G | 端口 25566\n";
  std::string consoleLog = JoinPath(config.LogsDir(), "console.log");
  // The report's details print the full console log path under the workspace's logs folder. They
  // also print the online-mode setting, which installed() leaves at the Config default.
  std::string details = "  核心版本: paper 1.21.1\n  内存: 1G ~ 2G\n  端口: 25566\n  正版校验: true\n  控制台日志: " +
                        consoleLog + "\n";
  // One snapshot with the expected output of every view; state and stateText are the JSON's fields
  // for it.
  struct Case {
    ServerStatus status;
    std::string line, report, command, state, stateText;
  };
  // restartIn of 7s gives these words; they appear inside the line's brackets, in the report with
  // a full stop, as the command text and as stateText.
  const std::string pause = "服务器已崩溃，7 秒后自动重启";
  for (const Case& c : std::vector<Case>{
           {{}, "\n[● 未运行] " + settings, "  服务器未运行。\n", "服务器未运行\n", "stopped", "未运行"},
           {{.state = Kind::Running, .pid = 4242, .uptime = 61},
            "\n[● 运行中] " + settings,
            "  运行中 (PID 4242)\n" + details,
            "服务器运行中\n",
            "running",
            "运行中"},
           {{.state = Kind::Running, .pid = 4242, .countdown = "将于 05:30:00 重启"},
            "\n[● 运行中] " + settings + "  将于 05:30:00 重启\n",
            "  运行中 (PID 4242)\n  将于 05:30:00 重启\n" + details,
            "服务器运行中\n  将于 05:30:00 重启\n",
            "running",
            "运行中"},
           {{.state = Kind::Running},
            "\n[● 运行中] " + settings,
            "  运行中（无法连接服务器控制台）\n" + details,
            "服务器运行中\n",
            "running",
            "运行中"},
           {{.state = Kind::Restarting, .restartIn = 7s},
            "\n[● " + pause + "] " + settings,
            "  " + pause + "。\n",
            pause + "\n",
            "restarting",
            pause},
           {{.state = Kind::Exited},
            "\n[● 服务器进程已退出，正在处理] " + settings,
            "  服务器进程已退出，正在处理。\n",
            "服务器进程已退出，正在处理\n",
            "exited",
            "服务器进程已退出，正在处理"},
       }) {
    // The line, report and command text are compared whole, so any extra or missing newline fails.
    EXPECT_EQ(StatusLine(config, c.status), c.line);
    EXPECT_EQ(StatusReport(config, c.status), c.report);
    EXPECT_EQ(StatusCommandText(c.status), c.command);
    nlohmann::json j = StatusJson(c.status);
    EXPECT_EQ(j["state"], c.state);
    EXPECT_EQ(j["stateText"], c.stateText);
    // The JSON's null fields follow the snapshot: restarting is set only while Restarting, pid and
    // uptime are null exactly when unset, and no case here carries a crash.
    EXPECT_EQ(j["running"], c.status.state == Kind::Running);
    EXPECT_EQ(j["restarting"].is_null(), c.status.state != Kind::Restarting);
    EXPECT_EQ(j["pid"].is_null(), !c.status.pid);
    EXPECT_EQ(j["uptime"].is_null(), !c.status.uptime);
    EXPECT_TRUE(j["crash"].is_null());
  }
  // Not set up yet: the line says so whatever the server does.
  EXPECT_EQ(StatusLine(Config{}, {.state = Kind::Running}), "\n[● 未初始化] 尚未配置服务器，请先完成开服向导。\n");
}

TEST(StatusOp, TheCrashNoteFollowsEveryViewAndTheSavingNoteOpensTheCommand) {
  testing_support::TempWorkspace ws;
  Config config = installed();
  // The expected note is CrashSummary's text indented two spaces with a newline, so the test stays
  // right whatever words the summary uses.
  CrashRecord crash{.lastCrash = 1700000000, .restarts = 2, .cause = "退出码 1"};
  std::string note = "  " + CrashSummary(crash) + "\n";
  ServerStatus stopped{.crash = crash, .savingNote = "  注意: 自动保存\n"};
  // In the line, the crash note comes directly after the settings.
  EXPECT_TRUE(StatusLine(config, stopped).ends_with("端口 25566\n" + note));
  EXPECT_EQ(StatusReport(config, stopped), "  服务器未运行。\n" + note);
  // The saving note opens only the command text; the report, compared whole, leaves it out.
  EXPECT_EQ(StatusCommandText(stopped), "  注意: 自动保存\n服务器未运行\n" + note);
  EXPECT_EQ(StatusJson(stopped)["crash"], CrashSummary(crash));
}

TEST(StatusOp, ReadsTheStateTheCrashAndTheAge) {
  testing_support::TempWorkspace ws;
  Config config = installed();
  // The asserts stop the test if the workspace directories cannot be made, since the reads below
  // run against them.
  ASSERT_TRUE(config.EnsureDirs().ok());
  FakeServer server;

  // Running with a known process: its age comes from /proc.
  server.state = ServerState{.kind = Kind::Running, .pid = ::getpid()};
  ServerStatus running = ReadStatus(config, server);
  EXPECT_EQ(running.state, Kind::Running);
  EXPECT_EQ(running.pid, ::getpid());
  ASSERT_TRUE(running.uptime.has_value());
  EXPECT_GE(*running.uptime, 0);
  EXPECT_FALSE(running.crash.has_value());

  // Running with no process known and gone when asked again: stopped.
  server.state = ServerState{.kind = Kind::Running};
  // With no pid known, ReadStatus asks again; flipping server.running alone turns the same Running
  // state into Stopped and back.
  server.running = false;
  EXPECT_EQ(ReadStatus(config, server).state, Kind::Stopped);
  server.running = true;
  EXPECT_EQ(ReadStatus(config, server).state, Kind::Running);

  // A crash pause keeps its seconds; the crash record is read whatever the state.
  RunFiles files = RunFilesOf(RootDir());
  ASSERT_TRUE(EnsureRunDir(files).ok());
  // The crash record is written before a non-running state is read, to show it is picked up
  // whatever the state.
  ASSERT_TRUE(WriteCrashRecord(files, {.lastCrash = 1700000000, .restarts = 1, .cause = "退出码 1"}).ok());
  server.state = ServerState{.kind = Kind::Restarting, .restartIn = 4s};
  ServerStatus pausing = ReadStatus(config, server);
  EXPECT_EQ(pausing.restartIn, 4s);
  // Uptime is only read for Running with a pid, so a crash pause has none.
  EXPECT_FALSE(pausing.uptime.has_value());
  ASSERT_TRUE(pausing.crash.has_value());
  EXPECT_EQ(pausing.crash->cause, "退出码 1");
}

}  // namespace
