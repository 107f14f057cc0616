// The update check through the built program: `hestrel update --check` and
// menu entry 11, against the local stand-ins of the catalogs.
#include "ui/update_actions.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "fake_services.h"
#include "https_server.h"
#include "run_binary.h"
#include "tmux.h"
#include "workspace.h"
#include "workspace/config.h"

namespace {

using testing_support::HttpsServer;
using testing_support::RunHestrel;
using testing_support::RunResult;
using testing_support::TempDir;
using testing_support::TmuxSession;
using testing_support::WriteText;

// Each test gets a fresh home directory and an HTTPS server that ServeFakeServices preloads with
// catalog answers. A test can override single paths on that server before it runs the program.
class UpdateProgram : public ::testing::Test {
 protected:
  UpdateProgram() { testing_support::ServeFakeServices(server_); }

  // Forces Initialized and writes a file for the jar that the config names, so updateCommand gets
  // past its "not installed" check.
  void install(Config config) {
    config.Initialized = true;
    WriteText(home_ / "config.json", EncodeConfig(config));
    WriteText(home_ / ("servers/" + config.ServerJar), "jar");
  }
  // ServiceEnv points the program at this fixture's server, HESTREL_HOME points it at the temp
  // home, and input is fed to it as standard input.
  RunResult run(const std::vector<std::string>& args, const std::string& input = "") {
    testing_support::RunOptions options;
    options.input = input;
    options.env = testing_support::ServiceEnv(server_);
    options.env["HESTREL_HOME"] = home_.path();
    return RunHestrel(args, options);
  }

  TempDir home_;
  HttpsServer server_;
};

TEST_F(UpdateProgram, CheckExitsTenForAnUpdateZeroForNoneOneOnError) {
  struct Case {
    const char* name;
    Config config;
    int status;
    const char* verdict;
  } cases[] = {
      {"a newer build", {.Core = "paper", .MCVersion = "1.21.4", .ServerJar = "paper-1.21.4-229.jar"}, 10,
       "同版本最新稳定构建: 231（有更新）\n"},
      {"a newer version", {.Core = "vanilla", .MCVersion = "1.21.3", .ServerJar = "vanilla-1.21.3.jar"}, 10,
       "更新的正式版本: 1.21.4\n"},
      {"nothing newer",
       {.Core = "paper", .MCVersion = "1.21.4", .ServerJar = "paper-1.21.4.jar", .CoreBuild = "231"}, 0,
       "已是最新。\n"},
  };
  // All cases share one home, and install rewrites config.json each time, so only the config
  // differs between cases.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    install(c.config);
    RunResult r = run({"update", "--check"});
    EXPECT_EQ(r.status, c.status) << r.out << r.err;
    EXPECT_NE(r.out.find(c.verdict), std::string::npos) << r.out;
    // A script sees the result, not the steps.
    EXPECT_EQ(r.out.find("获取"), std::string::npos) << r.out;
    EXPECT_EQ(r.err, "");
  }

  // The catalog cannot be reached.
  install({.Core = "paper", .MCVersion = "1.21.4", .ServerJar = "paper-1.21.4.jar", .CoreBuild = "231"});
  // Overrides the installed version's builds list with a 502, so CheckForUpdates fails and the
  // command must exit with 1 and print the HTTP status in its error.
  server_.serve("/v3/projects/paper/versions/1.21.4/builds", "{}", 502);
  RunResult r = run({"update", "--check"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("错误: 检查更新失败: HTTP 502: "), std::string::npos) << r.err;

  // A plain update against the failing builds list also ends with status 1.
  EXPECT_EQ(run({"update"}).status, 1);
  // The unknown argument "x" falls to the final else branch and prints the usage line.
  EXPECT_NE(run({"update", "--check", "x"}).err.find("错误: 用法: hestrel update --check"), std::string::npos);
  EXPECT_NE(run({"update", "--check", "--yes"}).err.find("错误: 用法: "), std::string::npos);
  // The expected message fixes the upper bound kMaxCountdownSeconds at 3600.
  EXPECT_NE(run({"update", "--in", "0"}).err.find("错误: 倒计时应为 1 到 3600 秒"), std::string::npos);
}

TEST_F(UpdateProgram, MenuEntryElevenShowsTheVersionThenTheCheck) {
  install({.Core = "paper", .MCVersion = "1.21.4", .ServerJar = "paper-1.21.4-229.jar"});
  // The update it offers is declined.
  RunResult r = run({}, "11\nn\n0\n");
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.out.find("将 Paper 1.21.4（构建 229） 更新为 Paper 1.21.4（构建 231），确定? [y/N]: "), std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("  已取消。\n"), std::string::npos) << r.out;
  // The whole block must appear contiguously, right after the menu prompt: the version, the
  // notice, the three fetch steps in order, and then the verdict lines.
  EXPECT_NE(r.out.find("请输入编号:   当前版本 0.1.0（检查更新将在正式发布后提供）。\n"
                       "  正在检查服务端更新（Ctrl-C 取消）...\n"
                       "  获取 Paper 1.21.4 的构建列表...\n"
                       "  获取 Paper 版本列表...\n"
                       "  获取 Paper 1.21.5 的构建列表...\n"
                       "  已安装: Paper 1.21.4（构建 229）\n"
                       "  同版本最新稳定构建: 231（有更新）\n"
                       "  没有更新的正式版本\n"
                       "  更新的预览版本（快照、预发布、实验构建）: 1.21.5\n"
                       "  有可用的更新。\n"),
            std::string::npos)
      << r.out;
}

TEST_F(UpdateProgram, CtrlCEndsASlowCheckAndTheMenuGoesOn) {
  install({.Core = "paper", .MCVersion = "1.21.4", .ServerJar = "paper-1.21.4.jar", .CoreBuild = "231"});
  // A catalog that never answers.
  server_.handle("/v3/projects/paper/versions/1.21.4/builds", [this](const httplib::Request&, httplib::Response&) {
    while (!server_.stopping()) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  });
  TmuxSession::Options options;
  // Only the variables that have a value are passed on to the terminal session.
  for (const auto& [k, v] : testing_support::ServiceEnv(server_))
    if (v) options.env[k] = *v;
  options.env["HESTREL_HOME"] = home_.path();
  TmuxSession term({testing_support::HestrelBinary()}, options);
  ASSERT_TRUE(term.ok());
  ASSERT_TRUE(term.WaitFor("请输入编号: "));
  term.TypeLine("11");
  ASSERT_TRUE(term.WaitFor("  获取 Paper 1.21.4 的构建列表...")) << term.Capture();
  // Ctrl-C is pressed while the builds request is hanging, so it must end the request through
  // RequestInterruptOnCtrlC, not end the program.
  term.Press({"C-c"});
  ASSERT_TRUE(term.WaitFor("  已取消检查。")) << term.Capture();
  // The menu prompt must return within a short wait, which shows the program went on to the menu.
  ASSERT_TRUE(term.WaitFor("请输入编号: ", 2)) << term.Capture();
  term.TypeLine("0");
  EXPECT_EQ(term.WaitForExit(), 0);
}

}  // namespace
