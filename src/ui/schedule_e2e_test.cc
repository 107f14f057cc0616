// Schedules under a real supervisor and the test server, with the schedules'
// clock in the test's hand (a file the supervisor reads): the runs of one
// minute fire once each, through the actions, one at a time; a failure is a
// task-failed alert; `schedule run` runs one now.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "alert_receiver.h"
#include "alerts/alert_targets.h"
#include "https_server.h"
#include "run_binary.h"
#include "server/supervisor.h"
#include "test_server.h"
#include "time_zone.h"
#include "workspace.h"

namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using testing_support::ReadText;
using testing_support::RunHestrel;
using testing_support::WaitFor;

class ScheduleE2E : public ::testing::Test {
 protected:
  void TearDown() override { testing_support::KillWorkspaceServer(ws_.path()); }
  std::string panelLog() { return ReadText(ws_ / "logs/panel.log").value_or(""); }
  std::string consoleLog() { return ReadText(ws_ / "logs/console.log").value_or(""); }
  size_t count(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) ++n;
    return n;
  }
  void setClock(const char* local) {
    testing_support::WriteText(clock_ + ".new", std::to_string(LocalTime(local)) + "\n");
    ASSERT_EQ(std::rename((clock_ + ".new").c_str(), clock_.c_str()), 0);
  }
  testing_support::RunResult hestrel(std::vector<std::string> args) { return RunHestrel(args); }

  testing_support::ScopedEnv tz_{"TZ", "Asia/Shanghai"};
  testing_support::ScopedEnv ca_{"SSL_CERT_FILE", testing_support::TestCaFile()};
  testing_support::ScopedEnv noProxy_{"no_proxy", "127.0.0.1,localhost"};
  testing_support::HttpsServer https_;
  testing_support::Receiver hook_{https_, "/hook", 204, ""};
  testing_support::TempWorkspace ws_;
  std::string clock_ = ws_ / "clock";
  testing_support::ScopedEnv clockEnv_{kScheduleClockVariable, clock_};
};

TEST_F(ScheduleE2E, TheMinutesRunsFireOnceEachThroughTheActions) {
  tzset();
  testing_support::InstallTestServer(ws_.path(), testing_support::SavingServer());
  AlertTarget hook;
  hook.name = "ops";
  hook.type = AlertType::Webhook;
  hook.url = https_.url("/hook");
  hook.events = DefaultAlertEvents();
  ASSERT_TRUE(SaveAlertTargets({hook}).ok());
  setClock("2026-06-01 03:59:30");
  // In the file's order: the check finds no backup yet, the greeting is
  // said, the backup is made, the restart is skipped (nobody online).
  for (std::vector<std::string> add : {
           std::vector<std::string>{"check", "0 4 * * *", "verify"},
           {"greet", "0 4 * * *", "command", "say", "scheduled", "hello"},
           {"nightly", "0 4 * * *", "backup", "--keep", "2"},
           {"busy-restart", "0 4 * * *", "restart", "--only-when", "online"},
       }) {
    add.insert(add.begin(), {"schedule", "add"});
    auto r = hestrel(add);
    ASSERT_EQ(r.status, 0) << r.err;
  }
  auto r = hestrel({"start"});
  ASSERT_EQ(r.status, 0) << r.err;
  ASSERT_TRUE(WaitFor([&] { return consoleLog().find("] Done (") != std::string::npos; }, 20s));
  // The supervisor's first look: from here on a minute that passes is due.
  ASSERT_TRUE(WaitFor([&] { return ReadText(ws_ / "run/schedule-checked").has_value(); }, 10s));
  EXPECT_THAT(panelLog(), ::testing::Not(HasSubstr("TASK")));

  setClock("2026-06-01 04:00:00");
  ASSERT_TRUE(WaitFor([&] { return count(panelLog(), "TASK   ") == 4; }, 30s)) << panelLog();
  std::string log = panelLog();
  size_t check = log.find("TASK   check verify 失败：没有可校验的备份\n");
  size_t greet = log.find("TASK   greet command 成功\n");
  size_t nightly = log.find("TASK   nightly backup 成功\n");
  size_t skipped = log.find("TASK   busy-restart restart 跳过：");
  EXPECT_TRUE(check < greet && greet < nightly && nightly < skipped && skipped != std::string::npos) << log;
  EXPECT_THAT(consoleLog(), HasSubstr("] [Server] scheduled hello\n"));
  EXPECT_THAT(log, HasSubstr("BACKUP "));
  ASSERT_TRUE(hook_.waitFor(1)) << panelLog();
  // backup-ok is not among the default events: the one alert is the failure.
  nlohmann::json doc = nlohmann::json::parse(hook_.got()[0].body);
  EXPECT_EQ(doc["event"], "task-failed");
  EXPECT_EQ(doc["subject"], "check");

  // The same minute again, and the clock set back: nothing runs twice.
  setClock("2026-06-01 04:00:40");
  setClock("2026-06-01 03:59:00");
  setClock("2026-06-01 04:00:50");
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(count(panelLog(), "TASK   "), 4u) << panelLog();

  // list shows the last runs; a run now reports as a planned one.
  r = hestrel({"schedule", "list"});
  EXPECT_THAT(r.out, HasSubstr("上次运行: 2026-06-01 04:00 失败：没有可校验的备份"));
  EXPECT_THAT(r.out, HasSubstr("上次运行: 2026-06-01 04:00 成功"));
  r = hestrel({"schedule", "run", "check"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_THAT(r.out, HasSubstr("计划 check 成功"));
  r = hestrel({"schedule", "run", "greet"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(WaitFor([&] { return count(consoleLog(), "] [Server] scheduled hello\n") == 2; }, 10s));
  r = hestrel({"schedule", "run", "busy-restart"});
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(r.out, HasSubstr("计划 busy-restart 跳过："));
  r = hestrel({"schedule", "run", "nope"});
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(r.err, HasSubstr("没有名为 nope 的计划"));

  // Down over the next 04:00: the next supervisor reports it missed, runs nothing.
  r = hestrel({"stop"});
  ASSERT_EQ(r.status, 0) << r.err;
  setClock("2026-06-02 04:05:30");
  r = hestrel({"start"});
  ASSERT_EQ(r.status, 0) << r.err;
  ASSERT_TRUE(WaitFor([&] { return count(panelLog(), "错过：当时服务器未在运行\n") == 4; }, 20s)) << panelLog();
  EXPECT_THAT(panelLog(), HasSubstr("TASK   nightly backup 错过：当时服务器未在运行\n"));
  EXPECT_EQ(count(consoleLog(), "] [Server] scheduled hello\n"), 2u);
  r = hestrel({"schedule", "list"});
  EXPECT_THAT(r.out, HasSubstr("上次运行: 2026-06-02 04:00 错过：当时服务器未在运行"));
}

}  // namespace
