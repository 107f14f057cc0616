// The supervisor's side of a backup's save hold, event by event: every path
// from the request to saving back on, with time given, never waited for.
#include "server/save_hold_keeper.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "server/save_hold.h"

namespace {

using namespace std::chrono_literals;
using Actions = SaveHoldKeeper::Actions;
using Answer = SaveHoldKeeper::Answer;

// One event and what the keeper must answer to it.
struct Step {
  // Start and End only call RunStarted and RunEnded, and Line feeds SawLine and checks its return
  // against `ended`; the other five kinds return Actions that play compares with `want`.
  enum Kind { Start, End, Ask, Sent, Line, Tick, Release, Closed } kind;
  std::string arg;  // Ask: the wait in ms; Sent: "" for ok, else the error; Line: the line
  // Defaults to 1, so most steps name the single holder; only the cases about a second run set 2.
  SaveHoldKeeper::ClientId client = 1;  // Ask, Release, Closed
  // Ask's wait counts from this offset, so an Ask at 0 with a wait of 5000 puts the deadline at
  // 5000, and a Tick at 4999 is still before it.
  int64_t at = 0;                       // ms after the start, for Ask and Tick
  // Left empty, it means the keeper must do nothing at all for the step: no mark change, no
  // answer, no drop, no console line.
  Actions want{};
  bool ended = false;  // Line: whether it ends the wait
};

// Expects only a console line for the server, with no mark change, answer or drop.
Actions send(std::string line) { return Actions{.send = std::move(line)}; }
// An ok answer with an empty error, for run 1 unless another id is given.
Actions ok(SaveHoldKeeper::ClientId c = 1) { return Actions{.answer = Answer{c, true, ""}}; }
// A refusal or failure answer carrying exactly this error text.
Actions fail(std::string error, SaveHoldKeeper::ClientId c = 1) {
  return Actions{.answer = Answer{c, false, std::move(error)}};
}
// Adds removeMark to expected actions, which is how endHold and a taken save-on report, either
// alone or with an answer.
Actions unmark(Actions a = {}) {
  a.removeMark = true;
  return a;
}
// What a granted Ask returns: the mark that outlives the supervisor is written first, and save-off
// goes to the console.
const Actions kMarkAndSaveOff{.writeMark = true, .send = "save-off"};
const Actions kNothing{};

// A line ClassifySaveLine takes as saved; SawLine still returns false for it while no request is
// watching the console.
constexpr char kSaved[] = "[12:00:01] [Server thread/INFO]: Saved the game";

// Asked by run 1, save-off and the flush taken.
std::vector<Step> held(int64_t wait = 5000) {
  // The run starts, and run 1 asks at 0 with its deadline `wait` ms later. The save-off write
  // succeeds, so the keeper sends the flush. The flush write then succeeds with nothing more to
  // do, and the keeper is left watching the console.
  return {{Step::Start},
          {Step::Ask, std::to_string(wait), 1, 0, kMarkAndSaveOff},
          {Step::Sent, "", 1, 0, send("save-all flush")},
          {Step::Sent, "", 1, 0, kNothing}};
}
// ... and the save completed: run 1 copies.
std::vector<Step> copying() {
  // The saved line ends the watch. The tick at 10 ms, before the 5000 ms deadline and with the run
  // unchanged, answers run 1 ok and leaves the hold confirmed.
  std::vector<Step> steps = held();
  steps.push_back({Step::Line, kSaved, 1, 0, {}, true});
  steps.push_back({Step::Tick, "", 1, 10, ok()});
  return steps;
}
// Takes the left list by value and appends the right, so one prefix such as held() can open
// several cases.
std::vector<Step> operator+(std::vector<Step> a, const std::vector<Step>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Each case gets a fresh keeper, so runs, holds and told runs never carry over between cases;
// every `at` is an offset from the default time point t0.
void play(const char* name, const std::vector<Step>& steps) {
  SaveHoldKeeper keeper;
  SaveHoldKeeper::Clock::time_point t0;
  for (size_t k = 0; k < steps.size(); ++k) {
    const Step& s = steps[k];
    // A failure names the case and the index of the step that disagreed.
    SCOPED_TRACE(std::string(name) + ", step " + std::to_string(k));
    Actions got;
    auto now = t0 + std::chrono::milliseconds(s.at);
    switch (s.kind) {
      case Step::Start:
        keeper.RunStarted();
        // Events that return no Actions skip the comparison below.
        continue;
      case Step::End:
        keeper.RunEnded();
        continue;
      case Step::Line:
        EXPECT_EQ(keeper.SawLine(s.arg), s.ended);
        continue;
      case Step::Ask:
        // Ask gets restarting only when the wait text is "restarting". That text is no number, so
        // Ask refuses it as an invalid wait before it looks at the run; the restarting message is
        // therefore checked in its own test.
        got = keeper.Ask(s.client, s.arg, s.arg == "restarting", now);
        break;
      case Step::Sent:
        // An empty arg gives an ok Status, meaning the line was written; any other text becomes
        // the error of a failed write.
        got = keeper.Sent(s.arg.empty() ? Status() : Status::Error(s.arg));
        break;
      case Step::Tick:
        got = keeper.Tick(now);
        break;
      case Step::Release:
        got = keeper.Release(s.client);
        break;
      case Step::Closed:
        got = keeper.Closed(s.client);
        break;
    }
    // Compared field by field rather than with Actions' own ==, so a failure names the field that
    // differs. The answer's contents are compared only once both sides have one, after their
    // presence has been checked.
    EXPECT_EQ(got.writeMark, s.want.writeMark);
    EXPECT_EQ(got.removeMark, s.want.removeMark);
    EXPECT_EQ(got.answer.has_value(), s.want.answer.has_value());
    if (got.answer && s.want.answer) {
      EXPECT_EQ(got.answer->client, s.want.answer->client);
      EXPECT_EQ(got.answer->ok, s.want.answer->ok);
      EXPECT_EQ(got.answer->error, s.want.answer->error);
    }
    EXPECT_EQ(got.drop, s.want.drop);
    EXPECT_EQ(got.send, s.want.send);
  }
}

// Each case replays one route of a hold. In the timeout case the deadline is 0 + 5000, so the tick
// at 4999 returns nothing and the tick at 5000 ends the hold with save-on. The timeout error is
// held back until Sent reports that save-on was written, and then arrives together with
// removeMark.
TEST(SaveHoldKeeper, EveryPathFromTheRequestToSavingBackOn) {
  // In the crash cases, End then Start makes serverGone true for the old hold, so no save-on goes
  // to the new server and only removeMark comes back. A later Release from the run already told is
  // ignored; after Closed, the same id is dropped as holding nothing.
  struct Case {
    const char* name;
    std::vector<Step> steps;
  } cases[] = {
      {"saved, copied, released: saving back on, the mark gone",
       copying() + std::vector<Step>{{Step::Tick, "", 1, 20, kNothing},
                                     {Step::Release, "", 1, 0, send("save-on")},
                                     {Step::Sent, "", 1, 0, unmark(ok())}}},
      {"the saved line in other words and languages",
       held() + std::vector<Step>{{Step::Line, "[12:00:01 INFO]: 游戏已保存。", 1, 0, {}, true},
                                  {Step::Tick, "", 1, 10, ok()}}},
      {"a player's chat never counts as the saved line",
       held() +
           std::vector<Step>{
               {Step::Line, "[12:00:01] [Server thread/INFO]: <Steve> Saved the game", 1, 0, {}, false},
               {Step::Line, "[12:00:01] [Server thread/INFO]: [Steve] Saved the game", 1, 0, {}, false},
               {Step::Tick, "", 1, 4999, kNothing},
               {Step::Tick, "", 1, 5000, send("save-on")},
               {Step::Sent, "", 1, 0, unmark(fail("等待服务器保存超时"))}}},
      {"a saved line before the request does not count",
       std::vector<Step>{{Step::Start}, {Step::Line, kSaved, 1, 0, {}, false}} +
           std::vector<Step>{{Step::Ask, "5000", 1, 0, kMarkAndSaveOff},
                             {Step::Sent, "", 1, 0, send("save-all flush")},
                             {Step::Sent, "", 1, 0, kNothing},
                             {Step::Tick, "", 1, 10, kNothing}}},
      {"the save failed: saving back on, the server's words in the error",
       held() + std::vector<Step>{{Step::Line,
                                   "[12:00:01] [Server thread/ERROR]: Unable to save the game: disk full",
                                   1,
                                   0,
                                   {},
                                   true},
                                  {Step::Tick, "", 1, 10, send("save-on")},
                                  {Step::Sent, "", 1, 0,
                                   unmark(fail("服务器保存失败: [12:00:01] [Server thread/ERROR]: Unable to "
                                               "save the game: disk full"))}}},
      {"the server exits during the save: no save-on for a server that is gone",
       held() +
           std::vector<Step>{{Step::End}, {Step::Tick, "", 1, 10, unmark(fail("服务器在保存时退出了"))}}},
      {"a crash restart during the save: the new run's saved line does not count, nothing sent to it",
       held() + std::vector<Step>{{Step::End},
                                  {Step::Start},
                                  {Step::Line, kSaved, 1, 0, {}, true},
                                  {Step::Tick, "", 1, 10, unmark(fail("服务器在保存时退出了"))}}},
      {"a crash restart during the copy fails the backup at once, the new run gets no stray save-on",
       copying() + std::vector<Step>{{Step::End},
                                     {Step::Start},
                                     {Step::Tick, "", 1, 20, unmark(fail(kSaveHoldLost))},
                                     {Step::Release, "", 1, 0, kNothing},
                                     {Step::Tick, "", 1, 2000, kNothing},
                                     {Step::Closed, "", 1, 0, kNothing},
                                     {Step::Release, "", 1, 0, Actions{.drop = 1}}}},
      {"the server stopped during the copy",
       copying() + std::vector<Step>{{Step::End}, {Step::Tick, "", 1, 20, unmark(fail(kSaveHoldLost))}}},
      {"the holder's connection ends while it copies: saving back on, nobody answered",
       copying() +
           std::vector<Step>{{Step::Closed, "", 1, 0, send("save-on")}, {Step::Sent, "", 1, 0, unmark()}}},
      {"the holder's connection ends during the save",
       held() + std::vector<Step>{{Step::Closed, "", 1, 0, send("save-on")},
                                  {Step::Sent, "", 1, 0, unmark()},
                                  {Step::Line, kSaved, 1, 0, {}, false},
                                  {Step::Tick, "", 1, 10, kNothing}}},
      {"a save-on the server does not take is sent again until it does",
       copying() + std::vector<Step>{{Step::Release, "", 1, 0, send("save-on")},
                                     {Step::Sent, "管道已满", 1, 0, fail("无法发送 save-on，稍后自动重试")},
                                     {Step::Tick, "", 1, 1000, send("save-on")},
                                     {Step::Sent, "管道已满", 1, 0, kNothing},
                                     {Step::Tick, "", 1, 2000, send("save-on")},
                                     {Step::Sent, "", 1, 0, unmark()},
                                     {Step::Tick, "", 1, 3000, kNothing}}},
      {"a save-on still owed when the server ends is owed no more",
       copying() + std::vector<Step>{{Step::Closed, "", 1, 0, send("save-on")},
                                     {Step::Sent, "管道已满", 1, 0, kNothing},
                                     {Step::End},
                                     {Step::Start},
                                     {Step::Tick, "", 1, 1000, unmark()},
                                     {Step::Tick, "", 1, 2000, kNothing}}},
      {"save-off cannot be sent: nothing to turn back on",
       std::vector<Step>{{Step::Start},
                         {Step::Ask, "5000", 1, 0, kMarkAndSaveOff},
                         {Step::Sent, "管道已断开", 1, 0, unmark(fail("无法向服务器发送命令: 管道已断开"))},
                         {Step::Tick, "", 1, 1000, kNothing}}},
      {"the flush cannot be sent: saving back on first",
       std::vector<Step>{{Step::Start},
                         {Step::Ask, "5000", 1, 0, kMarkAndSaveOff},
                         {Step::Sent, "", 1, 0, send("save-all flush")},
                         {Step::Sent, "管道已断开", 1, 0, send("save-on")},
                         {Step::Sent, "", 1, 0, unmark(fail("无法向服务器发送命令: 管道已断开"))}}},
      {"a second backup while one holds",
       held() + std::vector<Step>{{Step::Ask, "5000", 2, 0, fail("另一个备份正在进行", 2)}}},
      {"a release from a run that holds nothing closes its connection",
       held() + std::vector<Step>{{Step::Release, "", 2, 0, Actions{.drop = 2}}}},
      {"a wait that is no number or not above zero",
       std::vector<Step>{{Step::Start},
                         {Step::Ask, "abc", 1, 0, fail("无效的等待时间")},
                         {Step::Ask, "0", 1, 0, fail("无效的等待时间")},
                         {Step::Ask, "-5", 1, 0, fail("无效的等待时间")}}},
      {"no server running, or one about to be restarted",
       std::vector<Step>{{Step::Ask, "5000", 1, 0, fail("服务器未在运行")},
                         {Step::Start},
                         {Step::End},
                         {Step::Ask, "5000", 1, 0, fail("服务器未在运行")}}},
  };
  // Each case's name goes into the trace, so a failure reads as the case and the step index within
  // it.
  for (const Case& c : cases) play(c.name, c.steps);
}

// Start then End leaves the run ended. With a valid wait and restarting true, Ask refuses with the
// restarting text, and it neither writes the mark nor sends save-off. The table's cases reach only
// the not-running text.
TEST(SaveHoldKeeper, ARestartingServerIsToldApart) {
  SaveHoldKeeper keeper;
  keeper.RunStarted();
  keeper.RunEnded();
  Actions a = keeper.Ask(1, "5000", true, {});
  ASSERT_TRUE(a.answer);
  EXPECT_EQ(a.answer->error, "服务器正在自动重启，请稍后再试");
  EXPECT_FALSE(a.writeMark);
  EXPECT_FALSE(a.send);
}

TEST(SaveHoldKeeper, TheLoopWakesForTheDeadlineAndForARetry) {
  SaveHoldKeeper keeper;
  SaveHoldKeeper::Clock::time_point t0;
  // No hold and no owed save-on, so the loop need not wake.
  EXPECT_EQ(keeper.NextTick(t0), std::nullopt);
  keeper.RunStarted();
  keeper.Ask(1, "5000", false, t0);
  keeper.Sent({});
  keeper.Sent({});
  // Once save-off and the flush are written, the wake time is the deadline t0 + 5s, whatever the
  // current time.
  EXPECT_EQ(keeper.NextTick(t0 + 1s), t0 + 5s);
  keeper.SawLine(kSaved);
  keeper.Tick(t0 + 1s);
  EXPECT_TRUE(keeper.held());
  // Confirmed holds have no deadline, since the copy takes as long as the holder needs.
  EXPECT_EQ(keeper.NextTick(t0 + 1s), std::nullopt);  // copying: nothing to wait for
  keeper.Release(1);
  keeper.Sent(Status::Error("管道已满"));
  EXPECT_TRUE(keeper.savingOff());
  // The release's save-on write failed, so the hold is gone but saving stays off, and the keeper
  // retries at now + kSaveOnRetry: t0 + 2s + 1s = t0 + 3s.
  EXPECT_EQ(keeper.NextTick(t0 + 2s), t0 + 2s + SaveHoldKeeper::kSaveOnRetry);
}

}  // namespace
