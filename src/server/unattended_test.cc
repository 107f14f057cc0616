// The decisions of running unattended: crash or wanted stop, the restart
// guard, the hang watch. Clocks are given, never waited for.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include "server/exit_cause.h"
#include "server/hang_watch.h"
#include "server/restart_guard.h"

namespace {

using namespace std::chrono_literals;

TEST(ExitCauseTest, CrashOrWantedStop) {
  ProcessEnd clean{false, 0, 0}, failed{false, 1, 0}, killed{true, 0, SIGKILL}, aborted{true, 0, SIGABRT};
  struct Case {
    const char* name;
    ProcessEnd end;
    EndContext context;
    bool crash;
  } cases[] = {
      {"stop asked, clean exit", clean, {true, true, false}, false},
      {"stop asked, killed after the grace period", killed, {true, false, false}, false},
      {"stop asked, non-zero status", failed, {true, true, false}, false},
      {"server stopped itself cleanly (stop typed in game)", clean, {false, true, false}, false},
      {"clean exit without the stopping line", clean, {false, false, false}, true},
      {"stopping line, then status 1", failed, {false, true, false}, true},
      {"status 1", failed, {false, false, false}, true},
      {"SIGKILL (out-of-memory killer, kill -9)", killed, {false, false, false}, true},
      {"SIGABRT after the stopping line", aborted, {false, true, false}, true},
      {"hung, stopped by the watch", clean, {true, true, true}, true},
  };
  for (const Case& c : cases) EXPECT_EQ(IsCrash(c.end, c.context), c.crash) << c.name;
}

TEST(ExitCauseTest, WaitStatusAndItsWords) {
  ProcessEnd e = ProcessEndOfWaitStatus(W_EXITCODE(1, 0));
  EXPECT_FALSE(e.signaled);
  EXPECT_EQ(e.code, 1);
  EXPECT_EQ(DescribeEnd(e, {}), "退出码 1");
  e = ProcessEndOfWaitStatus(W_EXITCODE(0, SIGKILL));
  EXPECT_TRUE(e.signaled);
  EXPECT_EQ(e.signal, SIGKILL);
  EXPECT_EQ(DescribeEnd(e, {}), "信号 9 SIGKILL");
  EXPECT_EQ(DescribeEnd(e, {true, false, true}), "无响应");
}

TEST(ExitCauseTest, StoppingLinesAndStopCommands) {
  struct Case {
    const char* line;
    bool stopping;
  } cases[] = {
      {"Stopping the server", true},
      {"[12:00:00 INFO]: Stopping the server", true},
      {"[12:00:00] [Server thread/INFO]: Stopping the server", true},
      {"[12:00:00] [Server thread/INFO]: Stopping server", true},
      {"[12:00:00] [Server thread/INFO]: Stopping the server\r", true},
      {"[12:00:00] [Server thread/INFO]: <Steve> Stopping the server", false},
      {"[12:00:00] [Server thread/INFO]: [Steve] Stopping the server", false},
      {"[12:00:00] [Server thread/INFO]: Stopping the server now", false},
      {"[12:00:00 INFO]: Stopping all worlds", false},
      {"", false},
  };
  for (const Case& c : cases) EXPECT_EQ(IsStoppingLine(c.line), c.stopping) << c.line;
  for (const char* cmd : {"stop", "/stop", " stop ", "stop\r"}) EXPECT_TRUE(IsStopCommand(cmd)) << cmd;
  for (const char* cmd : {"stopp", "say stop", "", "STOP x"}) EXPECT_FALSE(IsStopCommand(cmd)) << cmd;
}

TEST(RestartGuardTest, GrowingPausesThenGivesUp) {
  RestartGuard::Clock::time_point t0;
  RestartGuard guard(3, 10min);
  EXPECT_EQ(guard.OnCrash(t0), 3s);
  EXPECT_EQ(guard.OnCrash(t0 + 1min), 10s);
  EXPECT_EQ(guard.OnCrash(t0 + 2min), 30s);
  EXPECT_EQ(guard.OnCrash(t0 + 3min), std::nullopt);
  EXPECT_TRUE(guard.gaveUp());
  EXPECT_EQ(guard.restarts(), 3);
  // Once given up, it stays so.
  EXPECT_EQ(guard.OnCrash(t0 + 60min), std::nullopt);
}

TEST(RestartGuardTest, CrashesFarApartAreEachRestarted) {
  RestartGuard::Clock::time_point t0;
  RestartGuard guard(3, 10min);
  for (int k = 0; k < 10; ++k) EXPECT_EQ(guard.OnCrash(t0 + k * 10min), 3s) << k;
  EXPECT_FALSE(guard.gaveUp());
  // Three inside one window after a quiet spell: the window slides.
  RestartGuard sliding(3, 10min);
  EXPECT_TRUE(sliding.OnCrash(t0).has_value());
  EXPECT_TRUE(sliding.OnCrash(t0 + 8min).has_value());
  EXPECT_TRUE(sliding.OnCrash(t0 + 9min).has_value());
  EXPECT_EQ(sliding.OnCrash(t0 + 10min), 30s);  // the first has left the window
  EXPECT_EQ(sliding.OnCrash(t0 + 11min), std::nullopt);
}

TEST(RestartGuardTest, LimitsFromTheSettings) {
  RestartGuard::Clock::time_point t0;
  RestartGuard never(0, 10min);
  EXPECT_EQ(never.OnCrash(t0), std::nullopt);
  RestartGuard negative(-5, -3min);
  EXPECT_EQ(negative.OnCrash(t0), std::nullopt);
  RestartGuard many(6, 10min);
  std::vector<std::chrono::seconds> pauses;
  while (auto p = many.OnCrash(t0)) pauses.push_back(*p);
  EXPECT_EQ(pauses, (std::vector<std::chrono::seconds>{3s, 10s, 30s, 60s, 60s, 60s}));
}

TEST(HangWatchTest, DoneLines) {
  EXPECT_TRUE(IsDoneLine("Done (0.100s)! For help, type \"help\""));
  EXPECT_TRUE(IsDoneLine("[12:00:00 INFO]: Done (12.345s)! For help, type \"help\""));
  EXPECT_TRUE(IsDoneLine("[12:00:00] [Server thread/INFO]: Done (3.2s)! For help, type \"help\" or \"?\""));
  EXPECT_FALSE(IsDoneLine("[12:00:00] [Server thread/INFO]: <Steve> Done (1s)! For help"));
  EXPECT_FALSE(IsDoneLine("[12:00:00 INFO]: Preparing spawn area: Done (50%)"));
  EXPECT_FALSE(IsDoneLine("Done"));
}

TEST(HangWatchTest, NoPingBeforeTheDoneLine) {
  HangWatch::Clock::time_point t0;
  HangWatch watch;
  watch.SawLine("Preparing level \"world\"", t0);
  EXPECT_FALSE(watch.armed());
  // A world that takes an hour to generate is not a hang.
  EXPECT_FALSE(watch.PingDone(false, t0 + 60min));
  watch.SawLine("Done (3600.0s)! For help, type \"help\"", t0 + 60min);
  EXPECT_TRUE(watch.armed());
  EXPECT_EQ(watch.nextPing(), t0 + 60min + 30s);
}

TEST(HangWatchTest, TwoMinutesWithoutAnAnswerIsAHang) {
  HangWatch::Clock::time_point t0;
  HangWatch watch;
  watch.SawLine("Done (1.0s)! For help, type \"help\"", t0);
  EXPECT_FALSE(watch.PingDone(true, t0 + 30s));
  EXPECT_FALSE(watch.PingDone(false, t0 + 60s));
  EXPECT_FALSE(watch.PingDone(false, t0 + 90s));
  // One answer in between starts the two minutes again.
  EXPECT_FALSE(watch.PingDone(true, t0 + 120s));
  EXPECT_FALSE(watch.PingDone(false, t0 + 150s));
  EXPECT_FALSE(watch.PingDone(false, t0 + 180s));
  EXPECT_FALSE(watch.PingDone(false, t0 + 210s));
  EXPECT_EQ(watch.nextPing(), t0 + 240s);
  EXPECT_TRUE(watch.PingDone(false, t0 + 240s));

  // The next run of the server waits for its own Done line.
  watch.Reset();
  EXPECT_FALSE(watch.armed());
  EXPECT_FALSE(watch.PingDone(false, t0 + 600s));
}

}  // namespace
