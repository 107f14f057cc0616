// Updates of the server's core as an operator meets them: the built program
// (`hestrel update`), the Java test server (which reports the game version
// of its jar's name, and crashes or never gets ready as certain jars) and a
// local HTTPS stand-in for Paper's build lists.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "fake_services.h"
#include "https_server.h"
#include "installed_server.h"
#include "run_binary.h"
#include "server/status_ping.h"
#include "test_server.h"
#include "tree.h"
#include "workspace.h"
#include "workspace/config.h"

namespace {

using namespace std::chrono_literals;
using testing_support::HttpsServer;
using testing_support::InstalledServer;
using testing_support::ReadText;
using testing_support::RunResult;
using testing_support::SnapshotTree;
using testing_support::TreeDiff;
using testing_support::WaitFor;
using testing_support::WriteText;

namespace fs = std::filesystem;

testing_support::TestServerOptions serverOptions() {
  testing_support::TestServerOptions o;
  o.serverPort = testing_support::FreePort();
  o.extraConf = "crashJars=paper-1.21.5-21.jar\nhangJars=paper-1.21.4-233.jar\n";
  return o;
}

// One workspace with the test server installed as Paper 1.21.4 build 231,
// and Paper's build lists: 1.21.4 has stable 232 (the update), 233 (never
// gets ready) and 234 (its checksum is wrong); 1.21.5 has stable 20 and 21
// (crashes at start); 1.20.4 has 499 (a downgrade).
class UpdateE2E : public ::testing::Test {
 protected:
  UpdateE2E()
      : ws_(serverOptions(), [](Config& c) {
          c.CoreBuild = "231";
          c.UpdateReadyTimeoutSeconds = 3;
        }) {
    std::string jar = ReadText(servers() + "/paper-1.21.4.jar").value();
    std::string sum = testing_support::HexDigest("sha256", jar);
    auto build = [&](const std::string& version, int id, const char* channel, const std::string& sha256) {
      std::string name = "paper-" + version + "-" + std::to_string(id) + ".jar";
      catalog_.serve("/jars/" + name, jar, 200, "application/java-archive");
      return nlohmann::json{{"id", id},
                            {"time", "2025-01-10T12:00:00.000Z"},
                            {"channel", channel},
                            {"commits", nlohmann::json::array()},
                            {"downloads",
                             {{"server:default",
                               {{"name", name},
                                {"checksums", {{"sha256", sha256}}},
                                {"size", jar.size()},
                                {"url", catalog_.url("/jars/" + name)}}}}}};
    };
    std::string wrong = testing_support::HexDigest("sha256", "another jar");
    catalog_.serve(
        "/v3/projects/paper/versions/1.21.4/builds",
        nlohmann::json::array({build("1.21.4", 234, "BETA", wrong), build("1.21.4", 233, "BETA", sum),
                               build("1.21.4", 232, "STABLE", sum), build("1.21.4", 231, "STABLE", sum)})
            .dump());
    catalog_.serve(
        "/v3/projects/paper/versions/1.21.5/builds",
        nlohmann::json::array({build("1.21.5", 21, "BETA", sum), build("1.21.5", 20, "STABLE", sum)}).dump());
    catalog_.serve("/v3/projects/paper/versions/1.20.4/builds",
                   nlohmann::json::array({build("1.20.4", 499, "STABLE", sum)}).dump());
  }

  std::string servers() const { return ws_.home() + "/servers"; }
  Config config() const { return DecodeConfig(ReadText(ws_.home() + "/config.json").value()).value(); }

  RunResult hestrel(const std::vector<std::string>& args) {
    testing_support::RunOptions options;
    options.env = testing_support::ServiceEnv(catalog_);
    options.env["HESTREL_HOME"] = ws_.home();
    options.timeout_seconds = 90;
    return testing_support::RunHestrel(args, options);
  }

  void start() {
    RunResult r = hestrel({"start"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    ASSERT_TRUE(WaitFor([&] { return pingVersion() != ""; }, 20s));
  }

  // The running server's answer to the status ping ("test 1.21.4"); "" when none.
  std::string pingVersion() {
    Result<StatusPingReply> r = StatusPing("127.0.0.1", static_cast<uint16_t>(ws_.config().Port), 1500ms);
    return r.ok() ? r->version : "";
  }

  // The jar of the one server that runs in the workspace; "" when none runs.
  std::string runningJar() {
    std::vector<pid_t> pids = ws_.RunningServers();
    if (pids.size() != 1) return "";
    std::string cmdline = ReadText("/proc/" + std::to_string(pids[0]) + "/cmdline").value_or("");
    for (size_t at = 0; at < cmdline.size();) {
      size_t end = cmdline.find('\0', at);
      std::string arg = cmdline.substr(at, end - at);
      if (arg.ends_with(".jar")) return fs::path(arg).filename();
      at = end == std::string::npos ? cmdline.size() : end + 1;
    }
    return "";
  }

  size_t backups() const {
    size_t n = 0;
    for (const auto& e : fs::directory_iterator(ws_.home() + "/backups")) n += e.is_directory();
    return n;
  }

  HttpsServer catalog_;
  InstalledServer ws_;
};

TEST_F(UpdateE2E, NewerBuildThenNewVersionThenRollbackByHand) {
  start();
  RunResult r = hestrel({"update", "--yes"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("更新完成: Paper 1.21.4（构建 231） → Paper 1.21.4（构建 232）"), std::string::npos)
      << r.out;
  EXPECT_EQ(config().ServerJar, "paper-1.21.4-232.jar");
  EXPECT_EQ(config().CoreBuild, "232");
  EXPECT_EQ(runningJar(), "paper-1.21.4-232.jar");
  EXPECT_EQ(pingVersion(), "test 1.21.4");
  EXPECT_FALSE(fs::exists(servers() + "/paper-1.21.4.jar"));
  EXPECT_TRUE(fs::exists(ws_.home() + "/updates/paper-1.21.4-231.jar"));
  EXPECT_EQ(backups(), 1u);

  // A new game version: backed up, and the previous jar kept alone.
  r = hestrel({"update", "--version", "1.21.5", "--yes"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(runningJar(), "paper-1.21.5-20.jar");
  EXPECT_EQ(pingVersion(), "test 1.21.5");
  EXPECT_EQ(config().MCVersion, "1.21.5");
  EXPECT_EQ(backups(), 2u);
  std::vector<std::string> kept;
  for (const auto& e : fs::directory_iterator(ws_.home() + "/updates")) kept.push_back(e.path().filename());
  std::sort(kept.begin(), kept.end());
  EXPECT_EQ(kept, (std::vector<std::string>{"last-update.json", "paper-1.21.4-232.jar"}));

  // Played on the new version, then rolled back by hand: the old jar, and
  // the world of the backup taken before the update.
  WriteText(servers() + "/world/played-on-1.21.5", "x");
  r = hestrel({"update", "--rollback", "--yes"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(config().ServerJar, "paper-1.21.4-232.jar");
  EXPECT_EQ(config().MCVersion, "1.21.4");
  EXPECT_EQ(runningJar(), "paper-1.21.4-232.jar");
  EXPECT_EQ(pingVersion(), "test 1.21.4");
  EXPECT_FALSE(fs::exists(servers() + "/world/played-on-1.21.5"));
  EXPECT_FALSE(fs::exists(servers() + "/paper-1.21.5-20.jar"));

  std::string log = ReadText(ws_.home() + "/logs/panel.log").value_or("");
  for (const char* line : {"UPDATE Paper 1.21.4（构建 231） -> Paper 1.21.4（构建 232）",
                           "UPDATE Paper 1.21.4（构建 232） -> Paper 1.21.5（构建 20）",
                           "ROLLBACK Paper 1.21.5（构建 20） -> Paper 1.21.4（构建 232）"})
    EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;

  r = hestrel({"update", "--rollback", "--yes"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "错误: 没有可回滚的更新\n");
}

// Refused before anything changes: a jar whose checksum is wrong, an older
// game version, and nothing newer at all.
TEST_F(UpdateE2E, RefusedUpdatesChangeNothing) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string said;
  } cases[] = {
      {{"update", "--build", "234", "--yes"}, 1, "错误: 下载失败，未作任何更改: "},
      {{"update", "--version", "1.20.4", "--yes"}, 1, "错误: 拒绝降级: 已安装 1.21.4，目标 1.20.4。"},
      {{"update", "--build", "231", "--yes"}, 0, "已是最新: Paper 1.21.4（构建 231）"},
  };
  WriteText(servers() + "/world/level.dat", "starts=0\nsaves=0\n");
  // Made by any run of the program.
  fs::create_directories(ws_.home() + "/backups");
  fs::create_directories(ws_.home() + "/logs");
  testing_support::Tree before = SnapshotTree(ws_.home());
  for (const Case& c : cases) {
    RunResult r = hestrel(c.args);
    EXPECT_EQ(r.status, c.status) << c.args[2];
    EXPECT_NE((r.out + r.err).find(c.said), std::string::npos) << r.out << r.err;
    EXPECT_EQ(TreeDiff(before, SnapshotTree(ws_.home())), "") << c.args[2];
  }
}

// A stopped server updated to a new game version whose jar crashes at
// start after loading (converting) the world: the world and config.json are
// put back byte for byte, and the server stays stopped.
TEST_F(UpdateE2E, CrashAtStartRollsBackWorldAndConfig) {
  WriteText(servers() + "/world/level.dat", "starts=4\nsaves=9\n");
  WriteText(servers() + "/world/region/r.0.0.mca", "region");
  testing_support::Tree world = SnapshotTree(servers() + "/world");
  std::string configBefore = ReadText(ws_.home() + "/config.json").value();

  RunResult r = hestrel({"update", "--version", "1.21.5", "--build", "21", "--yes"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("错误: 更新失败，已回滚到 Paper 1.21.4（构建 231）: "), std::string::npos)
      << r.out << r.err;
  // It did start, and did change the world before it crashed.
  EXPECT_NE(ReadText(ws_.home() + "/logs/console.log").value_or("").find("Exception in server tick loop"),
            std::string::npos);
  EXPECT_NE(r.out.find("恢复更新前的备份 "), std::string::npos) << r.out;
  EXPECT_EQ(TreeDiff(world, SnapshotTree(servers() + "/world")), "");
  EXPECT_EQ(ReadText(ws_.home() + "/config.json").value(), configBefore);
  EXPECT_FALSE(fs::exists(servers() + "/paper-1.21.5-21.jar"));
  EXPECT_TRUE(fs::exists(servers() + "/paper-1.21.4.jar"));
  EXPECT_TRUE(ws_.RunningServers().empty());
  EXPECT_NE(ReadText(ws_.home() + "/logs/panel.log")
                .value_or("")
                .find("ROLLBACK Paper 1.21.5（构建 21） -> Paper 1.21.4（构建 231）"),
            std::string::npos);
}

// A running server updated to a jar that never gets ready: rolled back once
// the (short) limit passes, and the old server runs again.
TEST_F(UpdateE2E, NeverReadyRollsBackAndTheOldServerRuns) {
  start();
  std::string configBefore = ReadText(ws_.home() + "/config.json").value();
  auto began = std::chrono::steady_clock::now();
  RunResult r = hestrel({"update", "--build", "233", "--yes"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("新服务端未在 3 秒内就绪（没有出现启动完成的输出），旧服务端已重新启动"),
            std::string::npos)
      << r.out << r.err;
  EXPECT_LT(std::chrono::steady_clock::now() - began, 40s);
  EXPECT_EQ(ReadText(ws_.home() + "/config.json").value(), configBefore);
  EXPECT_EQ(runningJar(), "paper-1.21.4.jar");
  EXPECT_EQ(pingVersion(), "test 1.21.4");
  EXPECT_FALSE(fs::exists(servers() + "/paper-1.21.4-233.jar"));
}

// Players online and --in: they hear the countdown before the stop.
TEST_F(UpdateE2E, PlayersOnlineHearTheCountdown) {
  std::string conf = ReadText(servers() + "/testserver.conf").value();
  WriteText(servers() + "/testserver.conf", conf + "players=alice\ncommandLog=commands.txt\n");
  start();
  RunResult r = hestrel({"update", "--in", "2", "--yes"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("有 1 名玩家在线，2 秒后关闭服务器..."), std::string::npos) << r.out;
  std::string said = ReadText(servers() + "/commands.txt").value_or("");
  EXPECT_NE(said.find("say 服务器将在 2 秒 后关闭"), std::string::npos) << said;
  EXPECT_EQ(runningJar(), "paper-1.21.4-232.jar");
}

}  // namespace
