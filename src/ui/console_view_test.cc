// `hestrel send` and `hestrel console` from scripts and pipes, against the
// Java test server.
#include "ui/console_view.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "installed_server.h"
#include "run_binary.h"
#include "test_server.h"

namespace {

using namespace std::chrono_literals;

using ::testing::HasSubstr;
using ::testing::Not;
using testing_support::InstalledServer;
using testing_support::ReadText;
using testing_support::RunHestrel;
using testing_support::RunResult;
using testing_support::TestServerOptions;
using testing_support::WaitFor;

// The last line of the banner. after() cuts stdout just past it; sizeof counts the terminating
// null, hence the minus one.
const char kBannerEnd[] = "  └─────────────────────────────────────┘\n";

// The test server writes every command line it receives to received.txt, which received() reads
// back, so the tests see what actually reached the server.
TestServerOptions recording() {
  TestServerOptions o;
  o.commandLog = "received.txt";
  return o;
}

class ConsoleCommands : public ::testing::Test {
 protected:
  // Each test starts with a server that has logged "] Done (" within 20 s.
  void SetUp() override {
    RunResult r = run({"start"});
    ASSERT_EQ(r.status, 0) << r.err;
    ASSERT_TRUE(WaitFor([&] { return consoleLog().find("] Done (") != std::string::npos; }, 20s));
  }
  // input is fed to hestrel as its standard input; the default empty string gives it none.
  RunResult run(const std::vector<std::string>& args, const std::string& input = "") {
    return RunHestrel(args, {.input = input, .env = {{"HESTREL_HOME", ws_.home()}}});
  }
  // What hestrel printed after its banner.
  static std::string after(const RunResult& r) {
    size_t p = r.out.find(kBannerEnd);
    // Without a banner the whole of stdout is returned, so a run that fails early still compares
    // as empty.
    return p == std::string::npos ? r.out : r.out.substr(p + sizeof kBannerEnd - 1);
  }
  std::string consoleLog() { return ReadText(ws_.home() + "/logs/console.log").value_or(""); }
  std::string received() { return ReadText(ws_.home() + "/servers/received.txt").value_or(""); }

  InstalledServer ws_{recording()};
};

// The empty word in the say case still gets its separator: "say", "你好", "", "世界" join to "say 你好
// 世界", with two spaces.
TEST_F(ConsoleCommands, SendPrintsTheServersAnswerAndNothingBeforeIt) {
  struct Case {
    std::vector<std::string> args;
    std::string sent, answer;
  } cases[] = {
      {{"send", "list"}, "list", "There are 0 of a max of 20 players online: \n"},
      {{"send", "op", "alice"}, "op alice", "Made alice a server operator\n"},
      {{"send", "whitelist", "add", "bob"}, "whitelist add bob", "Added bob to the whitelist\n"},
      {{"send", "say", "你好", "", "世界"}, "say 你好  世界", "[Server] 你好  世界\n"},
      {{"send", "no-such-command"},
       "no-such-command",
       "Unknown or incomplete command, see below for error\n"},
  };
  // Commands accumulate in sending order, one per line, so comparing with received() shows that
  // nothing extra or missing arrived.
  std::string sent;
  for (const Case& c : cases) {
    RunResult r = run(c.args);
    EXPECT_EQ(r.status, 0) << c.sent << r.err;
    EXPECT_EQ(after(r), c.answer) << c.sent;
    sent += c.sent + "\n";
  }
  EXPECT_EQ(received(), sent);
}

TEST_F(ConsoleCommands, SendRefusesWhatIsNotOneCommandLineAndSendsNothing) {
  // An embedded line feed, a carriage return, a trailing line feed and a 32768-character line are
  // each refused by the command check before the server is even looked for.
  const std::string refused[] = {"say a\nstop", "say a\rstop", "list\n", std::string(32768, 'x')};
  for (const std::string& line : refused) {
    RunResult r = run({"send", line});
    EXPECT_EQ(r.status, 1) << line.size();
    EXPECT_THAT(r.err, HasSubstr("错误: 命令")) << line.size();
    EXPECT_EQ(after(r), "");
  }
  // The server, still running, has received nothing.
  RunResult r = run({"send", "say", "still", "here"});
  EXPECT_EQ(after(r), "[Server] still here\n");
  EXPECT_EQ(received(), "say still here\n");
}

// On a chatty server the answer is the lines up to the one asked for; a
// server that never says it is an error, not an empty success.
TEST_F(ConsoleCommands, SendWaitsForTheLineItNamesAndEndsThere) {
  // The server now prints chatter lines continually, so the answer arrives among unrelated lines.
  ASSERT_EQ(run({"send", "chatter", "20"}).status, 0);
  RunResult r = run({"send", "--wait-for", "Made alice", "op", "alice"});
  EXPECT_EQ(r.status, 0) << r.err;
  std::string answer = after(r);
  EXPECT_THAT(answer, testing::EndsWith("Made alice a server operator\n"));
  // find equals rfind only when "Made alice" occurs once: output stopped at the first match.
  EXPECT_EQ(answer.find("Made alice"), answer.rfind("Made alice"));

  // With a one-second limit and text that never appears, the run fails with status 1 and names the
  // limit and the text.
  r = run({"send", "--wait-for", "never said", "--timeout", "1", "list"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "错误: 服务器在 1 秒内没有输出包含“never said”的行\n");

  // No value after --wait-for; no command words after the options; a timeout outside 1 to 3600;
  // and --timeout without --wait-for.
  struct Case {
    std::vector<std::string> args;
    std::string err;
  } refused[] = {
      {{"send", "--wait-for"}, "错误: --wait-for 后面需要给出一个值\n"},
      {{"send", "--wait-for", "x"}, "错误: 请给出要发送的命令，例如 hestrel send list\n"},
      {{"send", "--wait-for", "x", "--timeout", "0", "list"}, "错误: --timeout 应为 1 到 3600 之间的秒数\n"},
      {{"send", "--timeout", "5", "list"}, "错误: --timeout 只能与 --wait-for 一起使用\n"},
  };
  for (const Case& c : refused) {
    RunResult bad = run(c.args);
    EXPECT_EQ(bad.status, 1);
    EXPECT_EQ(bad.err, c.err);
  }
  // No option word ever reached the server as part of a command.
  EXPECT_THAT(received(), Not(HasSubstr("--")));
}

TEST_F(ConsoleCommands, ConsoleFromAPipeSendsItsLinesAndLeavesAtAnEmptyOne) {
  // The CRLF line arrives as "say piped" because the plain reader drops the carriage return. The
  // 40004-character line is refused with its length and the view goes on. The empty line ends the
  // view, so "say not sent" is never sent.
  RunResult r = run({"console"}, "say piped\r\nsay " + std::string(40000, 'x') + "\n\nsay not sent\n");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_THAT(r.out, HasSubstr("  [panel] 服务器进程已启动 (PID "));
  EXPECT_THAT(r.out, HasSubstr("  命令未发送: 命令过长（40004 个字符）"));
  // The answer may be logged only after the view has returned, so the log is polled.
  ASSERT_TRUE(WaitFor([&] { return consoleLog().find("] [Server] piped\n") != std::string::npos; }, 10s));
  EXPECT_EQ(received(), "say piped\n");
  EXPECT_EQ(run({"status"}).out.find("服务器运行中") != std::string::npos, true);
}

// A script reads the state from the exit status (0 running, 3 not) and the
// JSON alone on standard output, no banner.
TEST(StatusJson, ExitStatusAndFieldsFollowTheServer) {
  TestServerOptions options;
  // A free port lets the running status be checked against a known port. The extra config makes
  // the test server report alice and bob as online.
  options.serverPort = testing_support::FreePort();
  options.extraConf = "players=alice,bob\n";
  InstalledServer ws(options);
  auto run = [&](const std::vector<std::string>& args) {
    return RunHestrel(args, {.env = {{"HESTREL_HOME", ws.home()}}});
  };
  RunResult r = run({"status", "--json"});
  // Exit status 3 means stopped, with pid and players null.
  EXPECT_EQ(r.status, 3);
  nlohmann::json stopped = nlohmann::json::parse(r.out);
  EXPECT_EQ(stopped["state"], "stopped");
  EXPECT_EQ(stopped["stateText"], "未运行");
  EXPECT_TRUE(stopped["pid"].is_null());
  EXPECT_TRUE(stopped["players"].is_null());
  EXPECT_EQ(stopped["core"], ws.config().Core);

  ASSERT_EQ(run({"start"}).status, 0);
  nlohmann::json running;
  // The status ping answers once the server has come up.
  ASSERT_TRUE(WaitFor([&] {
    r = run({"status", "--json"});
    // Parsing without exceptions turns partial or empty output into a non-object, so the retry
    // simply goes on.
    running = nlohmann::json::parse(r.out, nullptr, false);
    return r.status == 0 && running.is_object() && running["players"].is_object();
  }, 20s)) << r.out << r.err;
  EXPECT_EQ(running["state"], "running");
  EXPECT_GT(running["pid"].get<int>(), 0);
  EXPECT_EQ(running["port"], options.serverPort);
  EXPECT_EQ(running["players"]["online"], 2);
  EXPECT_EQ(running["players"]["names"], nlohmann::json({"alice", "bob"}));
  EXPECT_TRUE(running["countdown"].is_null());
  // JSON output carries no banner and ends with a line feed.
  EXPECT_EQ(r.out.find("Hestrel v"), std::string::npos);
  EXPECT_EQ(r.out.back(), '\n');

  ASSERT_EQ(run({"stop"}).status, 0);
  EXPECT_EQ(run({"status", "--json"}).status, 3);
  // Plain status keeps its words and exit status.
  r = run({"status"});
  // Unlike --json, plain status exits 0 even when the server is stopped.
  EXPECT_EQ(r.status, 0);
  EXPECT_THAT(r.out, HasSubstr("服务器未运行\n"));
}

}  // namespace
