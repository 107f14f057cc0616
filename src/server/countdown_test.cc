/*
 * Tests Countdown from a fixed steady-clock start. It covers the announcements heard for several
 * lengths when every tick comes exactly at NextTick, the single announcement of a late tick, the
 * refusals, cancel and clear, and the record's encoding and text. ScopedTimeZone fixes the local
 * zone so the wall-clock text can be compared exactly.
 */
#include "server/countdown.h"

#include <gtest/gtest.h>

#include "time_zone.h"

namespace {

using namespace std::chrono_literals;
using Clock = Countdown::Clock;

// 1000 h past the clock's epoch, so a mark time (at most 3600 s before an end) stays after the
// epoch.
const Clock::time_point kStart = Clock::time_point() + 1000h;

// What the players hear when every tick comes exactly at NextTick: the
// announcements in order, then the action.
TEST(Countdown, AnnouncesTheMarksThatFitThenActs) {
  // The 3600 s case opens with "60 分钟" and keeps the 600 and 300 s marks because they are shorter;
  // the 90 s case skips both and opens with "1 分 30 秒".
  struct Case {
    CountdownKind kind;
    int64_t seconds;
    std::vector<std::string> words;  // {time} of each announcement, the first naming the length
  } cases[] = {
      {CountdownKind::Restart, 600, {"10 分钟", "5 分钟", "1 分钟", "30 秒", "10 秒", "5 秒", "4 秒", "3 秒", "2 秒", "1 秒"}},
      {CountdownKind::Restart, 3600, {"60 分钟", "10 分钟", "5 分钟", "1 分钟", "30 秒", "10 秒", "5 秒", "4 秒", "3 秒", "2 秒", "1 秒"}},
      {CountdownKind::Stop, 90, {"1 分 30 秒", "1 分钟", "30 秒", "10 秒", "5 秒", "4 秒", "3 秒", "2 秒", "1 秒"}},
      {CountdownKind::Stop, 30, {"30 秒", "10 秒", "5 秒", "4 秒", "3 秒", "2 秒", "1 秒"}},
      {CountdownKind::Restart, 7, {"7 秒", "5 秒", "4 秒", "3 秒", "2 秒", "1 秒"}},
      {CountdownKind::Restart, 1, {"1 秒"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.seconds);
    Countdown countdown;
    // The wall time is 0 because these cases never read Describe.
    Result<Countdown::Actions> begun = countdown.Begin(c.kind, std::chrono::seconds(c.seconds), kStart, 0);
    ASSERT_TRUE(begun.ok()) << begun.message();
    EXPECT_FALSE(begun->act);
    std::vector<std::string> heard = begun->say;
    std::optional<CountdownKind> acted;
    Clock::time_point last = kStart;
    // Ends when the acting tick has cleared the pending countdown and NextTick returns nullopt.
    while (std::optional<Clock::time_point> next = countdown.NextTick()) {
      ASSERT_GT(*next, last);
      last = *next;
      // One millisecond early yields nothing, showing NextTick is the first moment a mark is due.
      EXPECT_TRUE(countdown.Tick(*next - 1ms).say.empty()) << "nothing before its time";
      Countdown::Actions a = countdown.Tick(*next);
      heard.insert(heard.end(), a.say.begin(), a.say.end());
      if (a.act) acted = a.act;
    }
    // The last time NextTick gives is the end itself, not a mark.
    EXPECT_EQ(last, kStart + std::chrono::seconds(c.seconds));
    EXPECT_EQ(acted, c.kind);
    std::vector<std::string> want;
    for (const std::string& w : c.words)
      want.push_back(c.kind == CountdownKind::Restart ? "say 服务器将在 " + w + " 后重启"
                                                      : "say 服务器将在 " + w + " 后关闭");
    EXPECT_EQ(heard, want);
    EXPECT_FALSE(countdown.pending());
  }
}

// A tick that comes late says only the latest mark passed, never a burst,
// and one past the end acts without a word.
TEST(Countdown, LateTicksAreOneAnnouncementAndTheEndActs) {
  Countdown countdown;
  ASSERT_TRUE(countdown.Begin(CountdownKind::Restart, 60s, kStart, 0).ok());
  // 30 s, 10 s and 5 s have passed by now.
  EXPECT_EQ(countdown.Tick(kStart + 55500ms).say, std::vector<std::string>{"say 服务器将在 5 秒 后重启"});
  // The same instant again says nothing, since nextMark already moved past the 5 s mark.
  EXPECT_EQ(countdown.Tick(kStart + 55500ms), Countdown::Actions{});
  EXPECT_EQ(countdown.Tick(kStart + 56s).say, std::vector<std::string>{"say 服务器将在 4 秒 后重启"});
  // Past the 60 s end, the restart comes with no words even though the 3, 2 and 1 s marks were
  // never said.
  EXPECT_EQ(countdown.Tick(kStart + 75s), (Countdown::Actions{.say = {}, .act = CountdownKind::Restart}));
  EXPECT_EQ(countdown.Tick(kStart + 76s), Countdown::Actions{});
}

// One countdown at a time; a cancel tells the players; a clear says nothing.
TEST(Countdown, OneAtATimeCancelAndClear) {
  ScopedTimeZone zone("CST-8");
  std::time_t wall = 1735891745;  // 2025-01-03 16:09:05 in UTC+8
  // Both placeholders in the stop text are replaced; the restart text has none.
  Countdown countdown(CountdownTexts{.stop = "还有 {time} 关服（{time}）", .restart = "x"});
  EXPECT_EQ(countdown.Describe(), "");
  // Zero, negative and 3601 all fall outside 1 to 3600 and get the same message.
  for (int64_t bad : {0, -5, 3601}) {
    Result<Countdown::Actions> r = countdown.Begin(CountdownKind::Stop, std::chrono::seconds(bad), kStart, wall);
    EXPECT_EQ(r.message(), "倒计时须在 1 到 3600 秒之间") << bad;
  }
  EXPECT_EQ(countdown.Cancel().message(), "没有等待执行的倒计时");

  Result<Countdown::Actions> begun = countdown.Begin(CountdownKind::Stop, 300s, kStart, wall);
  ASSERT_TRUE(begun.ok());
  EXPECT_EQ(begun->say, std::vector<std::string>{"say 还有 5 分钟 关服（5 分钟）"});
  // The wall time plus 300 s, shown in the zone set above.
  EXPECT_EQ(countdown.Describe(), "将于 16:14:05 关闭");
  // Refused although the kind differs, with the message naming the countdown already pending.
  Result<Countdown::Actions> second = countdown.Begin(CountdownKind::Restart, 10s, kStart + 1s, wall + 1);
  EXPECT_EQ(second.message(), "已有一个倒计时：将于 16:14:05 关闭");

  Result<Countdown::Actions> cancelled = countdown.Cancel();
  ASSERT_TRUE(cancelled.ok());
  EXPECT_EQ(cancelled->say, std::vector<std::string>{"say 服务器关闭已取消"});
  EXPECT_FALSE(countdown.NextTick());
  // A tick at the old end returns empty actions.
  EXPECT_EQ(countdown.Tick(kStart + 300s), Countdown::Actions{}) << "a cancelled countdown never acts";

  ASSERT_TRUE(countdown.Begin(CountdownKind::Restart, 20s, kStart, wall).ok());
  // Unlike Cancel, Clear gives no line for the players.
  countdown.Clear();
  EXPECT_FALSE(countdown.pending());
  EXPECT_EQ(countdown.Tick(kStart + 20s), Countdown::Actions{});
}

// run/countdown: what the supervisor writes is what a run reads back; a
// damaged file is no record.
TEST(CountdownRecord, RoundTripsAndRefusesDamage) {
  CountdownRecord r{.kind = CountdownKind::Restart, .at = 1735891745, .supervisor = 4242, .supervisorStart = 99};
  // Field order: kind, end, supervisor process id, supervisor start, then a line feed.
  EXPECT_EQ(EncodeCountdownRecord(r), "restart 1735891745 4242 99\n");
  EXPECT_EQ(DecodeCountdownRecord(EncodeCountdownRecord(r)), r);
  // Rejected in turn: empty text, an unknown kind, three fields, a non-numeric end, a zero process
  // id, five fields.
  for (const char* bad : {"", "later 1 2 3\n", "stop 1 2\n", "stop x 2 3\n", "stop 1 0 3\n", "stop 1 2 3 4\n"})
    EXPECT_FALSE(DecodeCountdownRecord(bad)) << bad;
  ScopedTimeZone zone("CST-8");
  // The same end instant as in the other test, so the same local time of day.
  EXPECT_EQ(CountdownRecordText(r), "将于 16:09:05 重启");
}

}  // namespace
