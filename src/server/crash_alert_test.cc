// The supervisor's alerts with the real test server and a local HTTPS
// receiver: a crash loop is one alert and one "gave up", a killed server one
// alert and one "recovered", a hang one alert; a receiver that never answers
// never holds up the restart.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <functional>
#include <iostream>
#include <nlohmann/json.hpp>

#include "alert_receiver.h"
#include "alerts/alert_targets.h"
#include "https_server.h"
#include "run_binary.h"
#include "server/hang_watch.h"
#include "server/server_manager.h"
#include "server/server_process.h"
#include "server/server_record.h"
#include "test_server.h"
#include "workspace.h"

namespace {

using namespace std::chrono_literals;

using ::testing::HasSubstr;
using ::testing::Not;
using testing_support::InstallTestServer;
using testing_support::NewManager;
using testing_support::ReadText;
using testing_support::TestServerOptions;
using testing_support::WaitFor;

class CrashAlertTest : public ::testing::Test {
 protected:
  void TearDown() override { testing_support::KillWorkspaceServer(ws_.path()); }

  // The test server with restarts on, and one webhook target at the receiver.
  Config install(TestServerOptions options, const std::function<void(Config&)>& adjust = {}) {
    options.crashRestart = true;
    Config config = InstallTestServer(ws_.path(), options);
    config.ServerName = "生存服";
    config.AlertDiskFreeMiB = 0;  // this machine's free space is not the subject here
    if (adjust) adjust(config);
    testing_support::WriteText(ws_ / "config.json", EncodeConfig(config));
    AlertTarget hook;
    hook.name = "ops";
    hook.type = AlertType::Webhook;
    hook.url = server_.url("/hook");
    hook.events = DefaultAlertEvents();
    EXPECT_TRUE(SaveAlertTargets({hook}).ok());
    return config;
  }
  std::string panelLog() { return ReadText(ws_ / "logs/panel.log").value_or(""); }
  static size_t count(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) ++n;
    return n;
  }
  bool supervisorGone() { return !SupervisorAlive(RunFilesOf(ws_.path())); }
  bool logged(const std::string& line) { return panelLog().find(line) != std::string::npos; }
  // The alerts the receiver got, one body each; a message tried again after
  // no answer came counts once.
  std::vector<nlohmann::json> alerts() {
    std::vector<nlohmann::json> out;
    for (const testing_support::Received& r : hook_.got()) {
      nlohmann::json doc = nlohmann::json::parse(r.body);
      if (out.empty() || out.back() != doc) out.push_back(doc);
    }
    return out;
  }
  std::vector<std::string> events() {
    std::vector<std::string> out;
    for (const nlohmann::json& doc : alerts()) out.push_back(doc["event"]);
    return out;
  }

  testing_support::ScopedEnv ca_{"SSL_CERT_FILE", testing_support::TestCaFile()};
  testing_support::ScopedEnv noProxy_{"no_proxy", "127.0.0.1,localhost"};
  testing_support::HttpsServer server_;
  testing_support::Receiver hook_{server_, "/hook", 204, ""};
  testing_support::TempWorkspace ws_;
};

// Crashing soon after every start (after its Done line): one alert at the
// first crash, the second held back, no recovery in between, and giving up
// said once (sent before the supervisor ends).
TEST_F(CrashAlertTest, ACrashLoopIsOneAlertAndOneGiveUp) {
  Config config = install({.exitAfterMs = 300, .exitStatus = 1}, [](Config& c) { c.RestartLimit = 1; });
  ServerManager& m = NewManager();
  m.SetSupervisorTiming({.recoveryWindow = 1s});  // far longer than a run lasts
  ASSERT_TRUE(m.Start(config).ok());
  ASSERT_TRUE(WaitFor([&] { return supervisorGone(); }, 30s)) << panelLog();
  ASSERT_TRUE(WaitFor([&] { return logged("ALERT ops gave-up 已发送"); }, 20s)) << panelLog();
  std::string log = panelLog();
  EXPECT_EQ(count(log, "CRASH  (退出码 1)"), 2u) << log;
  EXPECT_EQ(count(log, "ALERT "), 2u) << log;
  EXPECT_THAT(log, HasSubstr("ALERT ops crashed 已发送\n"));
  ASSERT_EQ(events(), (std::vector<std::string>{"crashed", "gave-up"}));

  nlohmann::json crashed = alerts()[0];
  EXPECT_EQ(crashed["server"], "生存服");
  std::string details = crashed["details"];
  EXPECT_TRUE(details.starts_with("退出码 1\n服务器最后的输出:\n")) << details;
  EXPECT_THAT(details, HasSubstr("\nDone ("));
  EXPECT_THAT(details, Not(HasSubstr("[panel]")));
  EXPECT_EQ(crashed["heldBack"], 0);
  nlohmann::json gaveUp = alerts()[1];
  EXPECT_EQ(gaveUp["details"], "10 分钟内已自动重启 1 次，不再重启（最后一次: 退出码 1）");
  EXPECT_EQ(gaveUp["heldBack"], 1) << "the second crash";
}

// kill -9 of the Java process while the receiver holds its answer: the
// restart comes at its time all the same, and once the receiver answers, the
// crash alert and the recovery are delivered, one each.
TEST_F(CrashAlertTest, AKilledServerIsOneAlertAndOneRecoveryAndAHungReceiverNeverDelaysTheRestart) {
  Config config = install({});
  hook_.hold();
  ServerManager& m = NewManager();
  m.SetSupervisorTiming({.recoveryWindow = 500ms});
  ASSERT_TRUE(m.Start(config).ok());
  std::optional<ServerRecord> first = ReadRecord(RunFilesOf(ws_.path()));
  ASSERT_TRUE(first);
  UniqueFd java = OpenProcessIfSame(first->pid, first->start);
  ASSERT_TRUE(java.valid());
  auto killed = std::chrono::steady_clock::now();
  ASSERT_EQ(PidfdSignal(java.get(), SIGKILL), 0);

  // The crash alert is at the receiver, which answers nothing.
  ASSERT_TRUE(hook_.waitFor(1, 20s)) << panelLog();
  ASSERT_TRUE(WaitFor([&] { return count(panelLog(), "START  core=") == 2; }, 20s)) << panelLog();
  auto restartedAfter = std::chrono::steady_clock::now() - killed;
  // Still unanswered when the server started again: neither sent nor failed.
  EXPECT_THAT(panelLog(), Not(HasSubstr("ALERT ")));
  std::cout << "[ MEASURE  ] restart after kill -9 with the receiver hanging: "
            << std::chrono::duration_cast<std::chrono::milliseconds>(restartedAfter).count()
            << " ms (pause 3000 ms)\n";
  hook_.release();

  ASSERT_TRUE(WaitFor([&] { return logged("ALERT ops recovered 已发送"); }, 30s)) << panelLog();
  std::string log = panelLog();
  EXPECT_EQ(count(log, "ALERT ops crashed 已发送"), 1u) << log;
  EXPECT_EQ(count(log, "ALERT "), 2u) << log;
  ASSERT_EQ(events(), (std::vector<std::string>{"crashed", "recovered"}));
  EXPECT_TRUE(alerts()[0]["details"].get<std::string>().starts_with("信号 9 SIGKILL\n")) << alerts()[0];
  EXPECT_EQ(alerts()[1]["details"], "第 1 次自动重启后已正常运行。");

  // A wanted stop tells nobody.
  ASSERT_TRUE(m.Stop(config).ok());
  ASSERT_TRUE(WaitFor([&] { return supervisorGone(); }, 20s));
  EXPECT_EQ(count(panelLog(), "ALERT "), 2u) << panelLog();
}

// The hang watch stopping a silent server: one "hung" alert (its crash is the
// same incident, not a second alert), then the recovery after the restart.
TEST_F(CrashAlertTest, AHangIsOneAlertThenTheRecovery) {
  int port = testing_support::FreePort();
  Config config = install({.serverPort = port}, [](Config& c) { c.HangWatch = true; });
  ServerManager& m = NewManager();
  m.SetSupervisorTiming({.hangInterval = 200ms, .hangLimit = 1s, .recoveryWindow = 500ms});
  ASSERT_TRUE(m.Start(config).ok());
  ASSERT_TRUE(WaitFor([&] { return IsDoneLine(m.recentLines(1).at(0)); }, 20s));
  ASSERT_TRUE(m.SendCommand("ping-off").ok());
  ASSERT_TRUE(WaitFor([&] { return logged("ALERT ops recovered 已发送"); }, 30s)) << panelLog();
  ASSERT_EQ(events(), (std::vector<std::string>{"hung", "recovered"})) << panelLog();
  EXPECT_EQ(alerts()[0]["details"], "服务器 1 秒未回应状态查询，正在关闭并按崩溃处理。");
  EXPECT_THAT(panelLog(), HasSubstr("CRASH  (无响应)"));
  ASSERT_TRUE(m.Stop(config).ok());
}

}  // namespace
