// A scheduled run with a fake server: the condition, each action, and how the
// outcome is made known (the last run, the panel log, a task-failed alert).
#include "ops/scheduled_task.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "alert_receiver.h"
#include "https_server.h"
#include "recording_reporter.h"
#include "workspace.h"

namespace {

using namespace std::chrono_literals;
using testing_support::ActionWorkspace;
using testing_support::ReadText;

// The planned time of every run here, and the fake clock's starting value, so any time a run
// sleeps is counted from it.
constexpr std::time_t kAt = 1780000000;

// Every schedule shares one cron line, so the cases differ only in their action arguments; a parse
// failure shows its message as a test failure.
Schedule Make(const char* name, std::vector<std::string> args) {
  Result<Schedule> s = ParseSchedule(name, "0 4 * * *", args);
  EXPECT_TRUE(s.ok()) << s.message();
  return *s;
}

// Alerts go to a local HTTPS receiver, countdown requests are recorded in requests_, and sleeps
// move the fake clock now_ forward rather than waiting.
class ScheduledTaskTest : public ::testing::Test {
 protected:
  // One run with the players online answering in turn (the last one stays).
  LastRun run(const Schedule& s, std::vector<std::optional<int>> players = {0}) {
    // Each call to players returns the next entry and then stays on the last one: {2, 1, 0}
    // answers 2, then 1, then 0 for every later question.
    size_t asked = 0;
    // The lambdas capture this frame by reference, which is sound only because env is used only
    // inside the one RunScheduledTask call below.
    TaskEnv env{.server = ws_.server,
                .countdown =
                    [&](std::string_view request) {
                      // The countdown always succeeds, so a stop or restart case fails only when
                      // the run itself refuses it, for example when the server is not running.
                      requests_.emplace_back(request);
                      return Status();
                    },
                .players = [&, players] { return players[std::min(asked++, players.size() - 1)]; },
                .now = [&] { return now_; },
                .sleep = [&](std::chrono::seconds d) { now_ += d.count(); slept_.push_back(d.count()); },
                .alerts = &alerts_};
    // The workspace path is the root, so the last-run file and the panel log the tests read are
    // written inside the temporary workspace.
    return RunScheduledTask(ws_.config, ws_.ws.path(), s, kAt, env);
  }
  // A panel log that does not exist reads as empty, so a search for a line fails instead of
  // aborting the test.
  std::string panelLog() { return ReadText(ws_.ws / "logs/panel.log").value_or(""); }

  // Alert delivery must trust the local HTTPS server's certificate, so SSL_CERT_FILE points at the
  // test CA while the fixture lives.
  testing_support::ScopedEnv ca_{"SSL_CERT_FILE", testing_support::TestCaFile()};
  // Keeps requests to the local receiver off any proxy set in the environment.
  testing_support::ScopedEnv noProxy_{"no_proxy", "127.0.0.1,localhost"};
  testing_support::HttpsServer https_;
  // Members are built in declaration order, so https_ exists before hook_ registers /hook
  // (answering 204) and before alerts_ builds a target URL from it.
  testing_support::Receiver hook_{https_, "/hook", 204, ""};
  ActionWorkspace ws_;
  // A single webhook target with the default events; the failure test relies on task-failed
  // reaching the hook through it.
  Alerts alerts_{Alerts::Options{.server = "生存服", .targets = [this]() -> Result<std::vector<AlertTarget>> {
                                   AlertTarget t;
                                   t.name = "ops";
                                   t.type = AlertType::Webhook;
                                   t.url = https_.url("/hook");
                                   t.events = DefaultAlertEvents();
                                   return std::vector<AlertTarget>{t};
                                 }}};
  std::vector<std::string> requests_;
  std::time_t now_ = kAt;
  std::vector<int64_t> slept_;
};

// Each case resets the running flag and both records, so each row's request and log line come only
// from its own run.
TEST_F(ScheduledTaskTest, EachActionAndConditionGivesItsOutcome) {
  struct Case {
    std::vector<std::string> args;
    bool running;
    std::vector<std::optional<int>> players;
    RunOutcome outcome;
    const char* reason;
    const char* request;  // to the supervisor, or sent to the console for a command
  } cases[] = {
      {{"command", "say", "早上好"}, true, {3}, RunOutcome::Succeeded, "", "say 早上好"},
      {{"command", "say", "hi", "--only-when", "online"}, true, {0}, RunOutcome::Skipped, "没有玩家在线", ""},
      {{"command", "say", "hi", "--only-when", "empty"}, true, {2}, RunOutcome::Skipped, "2 名玩家在线", ""},
      {{"command", "say", "hi", "--only-when", "empty"}, true, {std::nullopt}, RunOutcome::Skipped,
       "服务器未回应状态查询，无法确认在线玩家", ""},
      {{"restart", "--in", "300"}, true, {0}, RunOutcome::Succeeded, "", "restart 300"},
      {{"stop"}, true, {0}, RunOutcome::Succeeded, "", "stop now"},
      {{"restart"}, false, {0}, RunOutcome::Failed, "服务器未在运行", ""},
      {{"verify"}, false, {0}, RunOutcome::Failed, "没有可校验的备份", ""},
  };
  for (const Case& c : cases) {
    std::string what = testing::PrintToString(c.args);
    ws_.server.running = c.running;
    requests_.clear();
    ws_.server.sent.clear();
    LastRun got = run(Make("task", c.args), c.players);
    EXPECT_EQ(got.outcome, c.outcome) << what;
    EXPECT_EQ(got.reason, c.reason) << what;
    // A stop or restart is checked by its first countdown request, a command by its first console
    // line; "" when neither was made.
    std::string request = !requests_.empty() ? requests_[0] : !ws_.server.sent.empty() ? ws_.server.sent[0] : "";
    EXPECT_EQ(request, c.request) << what;
    // The saved last run under the schedule's name must equal the one the run returned.
    EXPECT_EQ(LoadLastRuns(LastRunsFile(ws_.ws.path()))["task"], got) << what;
    std::string line = TaskLogLine(Make("task", c.args), got);
    // The log keeps growing across cases, so the test looks for the expected line anywhere in it,
    // newline included.
    EXPECT_NE(panelLog().find(line + "\n"), std::string::npos) << what << panelLog();
  }
  // Two literal lines pin the log format itself, independently of TaskLogLine: the padded TASK
  // tag, name, action, then 失败 or 跳过 with the reason.
  EXPECT_NE(panelLog().find("TASK   task restart 失败：服务器未在运行\n"), std::string::npos) << panelLog();
  EXPECT_NE(panelLog().find("TASK   task command 跳过：没有玩家在线\n"), std::string::npos) << panelLog();
}

// Every failure is an alert naming the task; a skip or a success is not.
TEST_F(ScheduledTaskTest, AFailedRunIsATaskFailedAlert) {
  ws_.server.running = true;
  run(Make("greet", {"command", "say", "hi"}));
  ws_.server.running = false;
  run(Make("nightly-check", {"verify"}));
  // Delivery happens asynchronously, so the hook is counted only after Drain has waited up to 20 s
  // for pending alerts.
  ASSERT_TRUE(alerts_.Drain(20s));
  ASSERT_EQ(hook_.got().size(), 1u);
  nlohmann::json doc = nlohmann::json::parse(hook_.got()[0].body);
  EXPECT_EQ(doc["event"], "task-failed");
  EXPECT_EQ(doc["subject"], "nightly-check") << doc.dump();
  // The details join the action's label and the failure reason.
  EXPECT_EQ(doc["details"], "校验最新备份 失败: 没有可校验的备份");
}

// A backup from a schedule asks nobody: a running server is backed up with
// its saving held, and the kept number is the schedule's.
TEST_F(ScheduledTaskTest, ABackupRunsWithoutAQuestionAndKeepsItsNumber) {
  ws_.server.running = true;
  EXPECT_EQ(run(Make("nightly", {"backup", "--keep", "1"})).outcome, RunOutcome::Succeeded);
  now_ += 1;
  // One hold means saving was paused exactly once for the backup of the running server.
  EXPECT_EQ(ws_.server.holds.size(), 1u);
  ASSERT_EQ(ws_.backups().size(), 1u);
}

// --when-empty: the countdown waits for the last player to leave, at most
// its time, asking every 15 s.
TEST_F(ScheduledTaskTest, WhenEmptyWaitsForTheLastPlayerAtMostItsTime) {
  ws_.server.running = true;
  // Players answer 2, then 1, then 0: two 15 s sleeps pass before the server is empty, then the
  // --in 60 countdown is requested.
  EXPECT_EQ(run(Make("r", {"restart", "--when-empty", "--in", "60"}), {2, 1, 0}).outcome, RunOutcome::Succeeded);
  EXPECT_EQ(slept_, (std::vector<int64_t>{15, 15}));
  EXPECT_EQ(requests_, (std::vector<std::string>{"restart 60"}));
  slept_.clear();
  requests_.clear();
  // One player never leaves, so the wait runs out; without --in the restart then goes ahead at
  // once and still succeeds.
  EXPECT_EQ(run(Make("r", {"restart", "--when-empty"}), {1}).outcome, RunOutcome::Succeeded);
  int64_t waited = 0;
  for (int64_t s : slept_) waited += s;
  // The sleeps together equal the default wait.
  EXPECT_EQ(waited, kWhenEmptyDefaultWait.count());
  EXPECT_EQ(requests_, (std::vector<std::string>{"restart now"}));
}

}  // namespace
