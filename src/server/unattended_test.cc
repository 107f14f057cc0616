// The decisions of running unattended: crash or wanted stop, the restart
// guard, the hang watch. Clocks are given, never waited for.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include "base/clock.h"
#include "server/crash_record.h"
#include "server/crash_restart.h"
#include "server/exit_cause.h"
#include "server/hang_watch.h"
#include "server/restart_guard.h"
#include "workspace.h"

namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;

// The three context flags are, by the case names, stop asked, stopping line seen and hung. Read
// row by row, every run whose stop was asked is not a crash, and otherwise only a clean exit after
// the stopping line with no hang is not a crash. A non-zero status, any signal or a hang is a
// crash.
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
      {"hung, stopped by the watch", clean, {false, true, true}, true},
      {"hung, killed by the watch", killed, {false, false, true}, true},
      {"hung, then the operator's stop", clean, {true, true, true}, false},
      {"hung, the operator's stop killed after the grace period", killed, {true, false, true}, false},
  };
  // The case name is streamed so a failure shows which row broke.
  for (const Case& c : cases) EXPECT_EQ(IsCrash(c.end, c.context), c.crash) << c.name;
}

TEST(ExitCauseTest, WaitStatusAndItsWords) {
  // W_EXITCODE builds a raw wait status, here exit code 1 with no signal.
  ProcessEnd e = ProcessEndOfWaitStatus(W_EXITCODE(1, 0));
  EXPECT_FALSE(e.signaled);
  EXPECT_EQ(e.code, 1);
  EXPECT_EQ(DescribeEnd(e, {}), "退出码 1");
  e = ProcessEndOfWaitStatus(W_EXITCODE(0, SIGKILL));
  EXPECT_TRUE(e.signaled);
  EXPECT_EQ(e.signal, SIGKILL);
  EXPECT_EQ(DescribeEnd(e, {}), "信号 9 SIGKILL");
  // With the hung flag set, the hang wording replaces the signal description, even though the stop
  // was asked.
  EXPECT_EQ(DescribeEnd(e, {true, false, true}), "无响应");
}

// A stopping line is accepted bare, after a logger prefix, with a trailing \r, wrapped in ANSI
// colour codes or after a "> " prompt, and "Stopping server" counts too. It is rejected when the
// message has trailing words, a chat name, or a "]: " inside the message itself, so the prefix is
// not simply cut at the last "]: ".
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
      {"[12:00:00] [Server thread/INFO] (Minecraft) Stopping the server", true},
      {"\x1b[0m[12:00:00 INFO]: \x1b[33mStopping server\x1b[0m", true},
      {"> [12:00:00 INFO]: Stopping the server", true},
      // Chat and "say" that end in what looks like the end of a log prefix.
      {"[12:00:00] [Server thread/INFO]: <Steve> ]: Stopping the server", false},
      {"[12:00:00 INFO]: <Steve> ]: Stopping server", false},
      {"[12:00:00] [Server thread/INFO]: [Server] ]: Stopping the server", false},
      {"[12:00:00] [Server thread/INFO]: [Not Secure] <Steve> ]: Stopping the server", false},
      {"<Steve> ]: Stopping the server", false},
      {"[Server] ]: Stopping the server", false},
      {"say ]: Stopping the server", false},
      {"]: Stopping the server", false},
      {"", false},
  };
  for (const Case& c : cases) EXPECT_EQ(IsStoppingLine(c.line), c.stopping) << c.line;
  // Surrounding spaces, a leading slash and a trailing \r are accepted; a longer word or extra
  // words are not.
  for (const char* cmd : {"stop", "/stop", " stop ", "stop\r"}) EXPECT_TRUE(IsStopCommand(cmd)) << cmd;
  for (const char* cmd : {"stopp", "say stop", "", "STOP x"}) EXPECT_FALSE(IsStopCommand(cmd)) << cmd;
}

TEST(RestartGuardTest, GrowingPausesThenGivesUp) {
  RestartGuard::Clock::time_point t0;
  // Three restarts are allowed within any 10-minute window.
  RestartGuard guard(3, 10min);
  EXPECT_EQ(guard.OnCrash(t0), 3s);
  EXPECT_EQ(guard.OnCrash(t0 + 1min), 10s);
  EXPECT_EQ(guard.OnCrash(t0 + 2min), 30s);
  // The fourth crash within 10 minutes gives nullopt, which means no restart, while restarts()
  // still reports the 3 that were made.
  EXPECT_EQ(guard.OnCrash(t0 + 3min), std::nullopt);
  EXPECT_TRUE(guard.gaveUp());
  EXPECT_EQ(guard.restarts(), 3);
  // Once given up, it stays so.
  EXPECT_EQ(guard.OnCrash(t0 + 60min), std::nullopt);
}

TEST(RestartGuardTest, CrashesFarApartAreEachRestarted) {
  RestartGuard::Clock::time_point t0;
  RestartGuard guard(3, 10min);
  // Each crash is exactly 10 minutes after the last, so the earlier one has already left the
  // window and every crash is the first, getting the first pause of 3 s.
  for (int k = 0; k < 10; ++k) EXPECT_EQ(guard.OnCrash(t0 + k * 10min), 3s) << k;
  EXPECT_FALSE(guard.gaveUp());
  // Three inside one window after a quiet spell: the window slides.
  RestartGuard sliding(3, 10min);
  EXPECT_TRUE(sliding.OnCrash(t0).has_value());
  EXPECT_TRUE(sliding.OnCrash(t0 + 8min).has_value());
  EXPECT_TRUE(sliding.OnCrash(t0 + 9min).has_value());
  // At 10 min the crash at t0 is exactly 10 minutes old and no longer counts; 8, 9 and 10 make
  // three, so the third pause of 30 s follows.
  EXPECT_EQ(sliding.OnCrash(t0 + 10min), 30s);  // the first has left the window
  // At 11 min the window holds 8, 9, 10 and 11, which is four and over the limit.
  EXPECT_EQ(sliding.OnCrash(t0 + 11min), std::nullopt);
}

TEST(RestartGuardTest, LimitsFromTheSettings) {
  RestartGuard::Clock::time_point t0;
  RestartGuard never(0, 10min);
  // A limit of 0 gives up on the very first crash.
  EXPECT_EQ(never.OnCrash(t0), std::nullopt);
  RestartGuard negative(-5, -3min);
  // Negative settings also give up at once rather than wrapping or allowing restarts.
  EXPECT_EQ(negative.OnCrash(t0), std::nullopt);
  RestartGuard many(6, 10min);
  std::vector<std::chrono::seconds> pauses;
  while (auto p = many.OnCrash(t0)) pauses.push_back(*p);
  // Past the third restart the pause stays capped at 60 s.
  EXPECT_EQ(pauses, (std::vector<std::chrono::seconds>{3s, 10s, 30s, 60s, 60s, 60s}));
}

TEST(HangWatchTest, DoneLines) {
  EXPECT_TRUE(IsDoneLine("Done (0.100s)! For help, type \"help\""));
  EXPECT_TRUE(IsDoneLine("[12:00:00 INFO]: Done (12.345s)! For help, type \"help\""));
  EXPECT_TRUE(IsDoneLine("[12:00:00] [Server thread/INFO]: Done (3.2s)! For help, type \"help\" or \"?\""));
  // Chat that quotes the Done text is rejected, whether or not it tries to imitate a "]: " prefix.
  EXPECT_FALSE(IsDoneLine("[12:00:00] [Server thread/INFO]: <Steve> Done (1s)! For help"));
  EXPECT_FALSE(IsDoneLine("[12:00:00] [Server thread/INFO]: <Steve> ]: Done (1s)! For help"));
  EXPECT_FALSE(IsDoneLine("[12:00:00 INFO]: [Server] ]: Done (1s)! For help"));
  // Needs a time in seconds in the parentheses; a percentage or a bare "Done" does not arm the
  // watch.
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
  // Once armed, the first ping is due 30 s after the Done line.
  EXPECT_EQ(watch.nextPing(), t0 + 60min + 30s);
}

TEST(HangWatchTest, TwoMinutesWithoutAnAnswerIsAHang) {
  HangWatch::Clock::time_point t0;
  HangWatch watch;
  watch.SawLine("Done (1.0s)! For help, type \"help\"", t0);
  // PingDone(answered, now) returns true only when a hang is declared; pings run every 30 s.
  EXPECT_FALSE(watch.PingDone(true, t0 + 30s));
  EXPECT_FALSE(watch.PingDone(false, t0 + 60s));
  EXPECT_FALSE(watch.PingDone(false, t0 + 90s));
  // One answer in between starts the two minutes again.
  EXPECT_FALSE(watch.PingDone(true, t0 + 120s));
  EXPECT_FALSE(watch.PingDone(false, t0 + 150s));
  EXPECT_FALSE(watch.PingDone(false, t0 + 180s));
  EXPECT_FALSE(watch.PingDone(false, t0 + 210s));
  EXPECT_EQ(watch.nextPing(), t0 + 240s);
  // 240 − 120 = 120 s without an answer, so exactly two minutes is a hang.
  EXPECT_TRUE(watch.PingDone(false, t0 + 240s));

  // The next run of the server waits for its own Done line.
  watch.Reset();
  EXPECT_FALSE(watch.armed());
  // Reset disarms the watch, so no hang can be reported until a new Done line arrives.
  EXPECT_FALSE(watch.PingDone(false, t0 + 600s));
}

}  // namespace

namespace {

TEST(CrashRecordTest, EncodesDecodesAndSummarises) {
  // The fields are the crash time, the restart count, the given-up flag and the cause text.
  CrashRecord r{1700000000, 2, false, "退出码 1"};
  std::optional<CrashRecord> back = DecodeCrashRecord(EncodeCrashRecord(r));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->lastCrash, r.lastCrash);
  EXPECT_EQ(back->restarts, 2);
  EXPECT_FALSE(back->gaveUp);
  EXPECT_EQ(back->cause, "退出码 1");
  // Rejected: empty text, a missing gaveUp, a non-numeric time, a negative restart count and a
  // gaveUp other than 0 or 1.
  for (const char* bad : {"", "lastCrash=1\nrestarts=1\n", "lastCrash=x\nrestarts=1\ngaveUp=0\n",
                          "lastCrash=1\nrestarts=-1\ngaveUp=0\n", "lastCrash=1\nrestarts=1\ngaveUp=2\n"})
    EXPECT_FALSE(DecodeCrashRecord(bad)) << bad;
  // A line feed in the cause cannot add a line of its own.
  back = DecodeCrashRecord(EncodeCrashRecord({1, 0, false, "a\ngaveUp=1"}));
  ASSERT_TRUE(back);
  // The injected "gaveUp=1" stays inside the cause, so the flag decoded is still false.
  EXPECT_FALSE(back->gaveUp);

  // The expected text is built with the same local-time formatting, so the test does not depend on
  // the machine's time zone.
  std::string when = FormatLocalTime(1700000000, "%m-%d %H:%M");
  EXPECT_EQ(CrashSummary(r), "上次崩溃 " + when + "（退出码 1），已自动重启 2 次");
  EXPECT_EQ(CrashSummary({1700000000, 3, true, "信号 9 SIGKILL"}),
            "上次崩溃 " + when + "（信号 9 SIGKILL），已自动重启 3 次后放弃");
  // With no restarts and an empty cause, the parentheses are left out.
  EXPECT_EQ(CrashSummary({1700000000, 0, false, ""}), "上次崩溃 " + when + "，未自动重启");
  // Started again since: the note says so, and when.
  CrashRecord again{1700000000, 3, true, "退出码 1", 1700003600};
  back = DecodeCrashRecord(EncodeCrashRecord(again));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->startedAgain, 1700003600);
  // The startedAgain field adds its own time after the give-up wording.
  EXPECT_EQ(CrashSummary(again), "上次崩溃 " + when + "（退出码 1），已自动重启 3 次后放弃，此后已于 " +
                                     FormatLocalTime(1700003600, "%m-%d %H:%M") + " 重新启动");
}

class CrashRestartTest : public ::testing::Test {
 protected:
  // Builds a CrashRestart with the default Config as changed by adjust. The steady clock reads
  // now_, which the tests move, and the wall clock always gives 1700000000, so every recorded time
  // is that value.
  std::unique_ptr<CrashRestart> make(const std::function<void(Config&)>& adjust = {}) {
    Config config;
    if (adjust) adjust(config);
    auto c = std::make_unique<CrashRestart>(config, RunFilesOf(ws_.path()));
    c->SetClocks([this] { return now_; }, [] { return std::time_t(1700000000); });
    EnsureRunDir(RunFilesOf(ws_.path()));
    return c;
  }
  // An empty string when the panel log has never been written.
  std::string panel() { return testing_support::ReadText(ws_ / "logs/panel.log").value_or(""); }
  std::optional<CrashRecord> record() { return ReadCrashRecord(RunFilesOf(ws_.path())); }

  testing_support::TempWorkspace ws_;
  // Starts at the clock's epoch, and the tests advance it to space crashes.
  CrashRestart::Clock::time_point now_;
};

TEST_F(CrashRestartTest, WantedStopsLeaveNoTrace) {
  auto c = make();
  c->StopAsked();
  // Even a SIGKILL is no crash once the stop was asked.
  EXPECT_EQ(c->Ended({true, 0, SIGKILL}), std::nullopt);
  c->Started();
  c->SawLine("[12:00:00 INFO]: Stopping the server");
  EXPECT_EQ(c->Ended({false, 0, 0}), std::nullopt);
  // Wanted stops write neither a panel line nor a crash record.
  EXPECT_EQ(panel(), "");
  EXPECT_FALSE(record());
}

TEST_F(CrashRestartTest, CrashesAreRestartedUntilTheLimit) {
  auto c = make();
  std::vector<std::optional<std::chrono::seconds>> got;
  for (int k = 0; k < 4; ++k) {
    c->Started();
    got.push_back(c->Ended({false, 1, 0}));
    // One minute apart, so all four crashes fall inside the default window.
    now_ += 1min;
  }
  // The same pauses as a guard of 3 restarts in 10 minutes: 3 s, 10 s, 30 s, then giving up.
  EXPECT_EQ(got, (std::vector<std::optional<std::chrono::seconds>>{3s, 10s, 30s, std::nullopt}));
  std::string log = panel();
  // Two lines per crash, CRASH followed by RESTART or GIVEUP: 4 × 2 = 8.
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 8) << log;
  EXPECT_THAT(log, HasSubstr("] CRASH  (退出码 1)\n"));
  EXPECT_THAT(log, HasSubstr("] RESTART (第 1 次，3 秒后)\n"));
  EXPECT_THAT(log, HasSubstr("] RESTART (第 3 次，30 秒后)\n"));
  EXPECT_THAT(log, HasSubstr("] GIVEUP (10 分钟内已自动重启 3 次，不再重启)\n"));
  std::optional<CrashRecord> r = record();
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->gaveUp);
  EXPECT_EQ(r->restarts, 3);
  // The crash time comes from the fixed wall clock, not the steady clock.
  EXPECT_EQ(r->lastCrash, 1700000000);
}

TEST_F(CrashRestartTest, WhatCountsForTheRunThatEnded) {
  struct Case {
    const char* name;
    std::function<void(CrashRestart&)> during;
    ProcessEnd end;
    bool restarted;
  } cases[] = {
      {"the previous run's stopping line is forgotten",
       [](CrashRestart& c) {
         // Seen before Started, so it belongs to the earlier run and must not excuse this clean
         // exit.
         c.SawLine("Stopping the server");
         c.Started();
       },
       {false, 0, 0},
       true},
      {"hung and then stopped the normal way by the watch",
       [](CrashRestart& c) {
         c.Hung();
         // After a hang, a stopping line and a clean exit still count as a crash, with the hang as
         // its cause.
         c.SawLine("Stopping the server");
       },
       {false, 0, 0},
       true},
      {"hung, and the operator stopped it meanwhile",
       [](CrashRestart& c) {
         c.Hung();
         c.StopAsked();
         c.SawLine("Stopping the server");
       },
       {false, 0, 0},
       false},
      {"a player's chat that looks like the stopping line, then a clean exit",
       [](CrashRestart& c) { c.SawLine("[12:00:00] [Server thread/INFO]: <Steve> ]: Stopping the server"); },
       {false, 0, 0},
       true},
      {"killed by a signal", [](CrashRestart&) {}, {true, 0, SIGSEGV}, true},
      {"a stop asked", [](CrashRestart& c) { c.StopAsked(); }, {false, 1, 0}, false},
  };
  for (const Case& tc : cases) {
    // Every case gets a fresh instance on the shared workspace, so the panel log gathers the lines
    // of all the cases.
    auto c = make();
    tc.during(*c);
    EXPECT_EQ(c->Ended(tc.end).has_value(), tc.restarted) << tc.name;
  }
  // Checked after the loop because the log holds every case's lines.
  EXPECT_THAT(panel(), HasSubstr("CRASH  (无响应)"));
  EXPECT_THAT(panel(), HasSubstr("CRASH  (信号 11 SIGSEGV)"));
}

TEST_F(CrashRestartTest, ARunThatNeverCameUpIsNotTriedAgain) {
  auto c = make();
  c->Started();
  // The second argument false marks a run that never came up: the crash is logged and recorded,
  // but there is no restart and no restart count.
  EXPECT_EQ(c->Ended({false, 1, 0}, false), std::nullopt);
  EXPECT_TRUE(c->LastWasCrash());
  EXPECT_THAT(panel(), HasSubstr("] CRASH  (退出码 1)\n"));
  EXPECT_THAT(panel(), HasSubstr("] GIVEUP (启动后随即退出，不自动重启)\n"));
  EXPECT_THAT(panel(), Not(HasSubstr("RESTART")));
  std::optional<CrashRecord> r = record();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->restarts, 0);
  // gaveUp stays false because the restart guard was never consulted.
  EXPECT_FALSE(r->gaveUp);
  // Stopped by the operator before it came up: no crash at all.
  auto stopped = make();
  stopped->Started();
  stopped->StopAsked();
  EXPECT_EQ(stopped->Ended({true, 0, SIGKILL}, false), std::nullopt);
  EXPECT_FALSE(stopped->LastWasCrash());
}

TEST_F(CrashRestartTest, TheOperatorsNextStartIsNotedInTheLastCrash) {
  auto before = make();
  before->Started();
  before->Ended({false, 1, 0});
  // Ended is called again without Started and without moving now_, so all four crashes share one
  // instant and the fourth gives up.
  before->Ended({false, 1, 0});
  before->Ended({false, 1, 0});
  ASSERT_EQ(before->Ended({false, 1, 0}), std::nullopt);
  ASSERT_TRUE(record() && record()->gaveUp);
  EXPECT_EQ(record()->startedAgain, 0);
  // A new supervisor: the operator's start, then its own restarts.
  auto after = make();
  // The first Started of a new instance notes the wall-clock time in the existing record and keeps
  // its gaveUp.
  after->Started();
  std::optional<CrashRecord> r = record();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->startedAgain, 1700000000);
  EXPECT_TRUE(r->gaveUp);
  after->Started();
  EXPECT_EQ(record()->startedAgain, 1700000000);
  // Its own crash is the news again.
  after->Ended({false, 1, 0});
  // A crash by this instance overwrites the record and clears startedAgain.
  EXPECT_EQ(record()->startedAgain, 0);
}

TEST_F(CrashRestartTest, RestartsOffRecordsTheCrashOnly) {
  // With CrashRestart off, a crash is still logged and recorded but never restarted.
  auto c = make([](Config& config) { config.CrashRestart = false; });
  EXPECT_EQ(c->Ended({true, 0, SIGKILL}), std::nullopt);
  EXPECT_THAT(panel(), HasSubstr("CRASH  (信号 9 SIGKILL)"));
  // Nothing is given up when restarts are off, so no GIVEUP line is written and gaveUp stays
  // false.
  EXPECT_THAT(panel(), Not(HasSubstr("GIVEUP")));
  std::optional<CrashRecord> r = record();
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->gaveUp);
  EXPECT_EQ(r->restarts, 0);
}

}  // namespace
