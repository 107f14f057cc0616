/*
 * Runs CheckForUpdates and UpdateCheckLines end to end against a local HTTPS server that serves
 * fake catalogs. The fixture starts the server, points the service environment at it and installs
 * the fake responses. Each test then builds a Config and compares the rendered lines, sometimes
 * after overriding one endpoint with server_.serve. A table test covers each core, a second test
 * covers finding a paper build by the jar's checksum, and a third covers how unreachable, failing
 * and interrupted catalogs read.
 */
#include "ops/update_check.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "fake_services.h"
#include "https_server.h"
#include "net/http_client.h"
#include "recording_reporter.h"
#include "workspace.h"

namespace {

using testing_support::HexDigest;
using testing_support::HttpsServer;
using testing_support::RecordingReporter;
using testing_support::ScopedEnv;
using testing_support::ScopedServiceEnv;
using testing_support::TempWorkspace;
using testing_support::WriteText;

// One build record with a single server:default download; the chosen sha256 decides whether an
// installed jar's checksum matches it.
nlohmann::json paperBuild(int id, const char* channel, const std::string& sha256) {
  return {{"id", id},
          {"time", "2025-01-10T12:00:00.000Z"},
          {"channel", channel},
          {"commits", nlohmann::json::array()},
          {"downloads",
           {{"server:default",
             {{"name", "paper-1.21.4-" + std::to_string(id) + ".jar"},
              {"checksums", {{"sha256", sha256}}},
              {"size", 3},
              {"url", "https://127.0.0.1/paper-1.21.4-" + std::to_string(id) + ".jar"}}}}}};
}

// The stand-in services (Paper 1.21.5 with ALPHA builds only, 1.21.4 with
// stable 231, 1.20.4 with stable 499; the captured manifest, newest 1.21.4;
// Fabric's stable loader 0.18.6) and one workspace.
class UpdateCheckTest : public ::testing::Test {
 protected:
  TempWorkspace ws_;
  HttpsServer server_;
  // Members initialise in declaration order, so server_ exists before env_ and fake_ use it.
  ScopedServiceEnv env_{server_};
  testing_support::FakeServices fake_ = testing_support::ServeFakeServices(server_);

  // A fresh reporter for each call, so steps from earlier checks do not pile up.
  Result<UpdateCheck> check(const Config& config) {
    RecordingReporter reporter;
    return CheckForUpdates(config, reporter);
  }
};

TEST_F(UpdateCheckTest, EachCoreFindsWhatIsNewer) {
  // Each case pairs a config with the exact lines expected. The second paper case sets no
  // CoreBuild yet expects build 229, and the vanilla preview line names eight ids and then the
  // total of nine.
  struct Case {
    const char* name;
    Config config;
    std::vector<std::string> lines;
    bool update;
  } cases[] = {
      {"paper: nothing newer (1.21.5 has only experimental builds)",
       {.Core = "paper", .MCVersion = "1.21.4", .ServerJar = "paper-1.21.4.jar", .CoreBuild = "231"},
       {"已安装: Paper 1.21.4（构建 231）", "同版本最新稳定构建: 231（已是最新）", "没有更新的正式版本",
        "更新的预览版本（快照、预发布、实验构建）: 1.21.5", "已是最新。"},
       false},
      {"paper: a newer build",
       {.Core = "paper", .MCVersion = "1.21.4", .ServerJar = "paper-1.21.4-229.jar"},
       {"已安装: Paper 1.21.4（构建 229）", "同版本最新稳定构建: 231（有更新）", "没有更新的正式版本",
        "更新的预览版本（快照、预发布、实验构建）: 1.21.5", "有可用的更新。"},
       true},
      {"paper: a newer version",
       {.Core = "paper", .MCVersion = "1.20.4", .ServerJar = "paper-1.20.4.jar", .CoreBuild = "499"},
       {"已安装: Paper 1.20.4（构建 499）", "同版本最新稳定构建: 499（已是最新）", "更新的正式版本: 1.21.4",
        "更新的预览版本（快照、预发布、实验构建）: 1.21.5", "有可用的更新。"},
       true},
      {"vanilla: the newest release",
       {.Core = "vanilla", .MCVersion = "1.21.4", .ServerJar = "vanilla-1.21.4.jar"},
       {"已安装: 原版 1.21.4", "没有更新的正式版本", "已是最新。"},
       false},
      {"vanilla: releases first, then snapshots",
       {.Core = "vanilla", .MCVersion = "1.21.2", .ServerJar = "vanilla-1.21.2.jar"},
       {"已安装: 原版 1.21.2", "更新的正式版本: 1.21.4、1.21.3",
        "更新的预览版本（快照、预发布、实验构建）: 1.21.4-rc3、1.21.4-rc2、1.21.4-rc1、1.21.4-pre3、1.21.4-pre2、"
        "1.21.4-pre1、24w46a、24w45a 等 9 个",
        "有可用的更新。"},
       true},
      {"fabric: the stable loader",
       {.Core = "fabric", .MCVersion = "1.21.4", .ServerJar = "fabric-1.21.4.jar", .CoreBuild = "0.18.6",
        .CoreInstaller = "0.10.2"},
       {"已安装: Fabric 1.21.4（加载器 0.18.6，安装器 0.10.2）", "最新稳定加载器: 0.18.6（安装器 0.10.2），已是最新",
        "没有更新的正式版本", "已是最新。"},
       false},
      {"fabric: an older loader",
       {.Core = "fabric", .MCVersion = "1.21.4", .ServerJar = "fabric-1.21.4.jar", .CoreBuild = "0.16.9"},
       {"已安装: Fabric 1.21.4（加载器 0.16.9）", "最新稳定加载器: 0.18.6（安装器 0.10.2），有更新",
        "没有更新的正式版本", "有可用的更新。"},
       true},
      {"a version the catalog does not list",
       {.Core = "vanilla", .MCVersion = "9.9", .ServerJar = "vanilla-9.9.jar"},
       {"已安装: 原版 9.9", "版本目录中没有 9.9，无法比较游戏版本", "已是最新。"},
       false},
  };
  // SCOPED_TRACE tags any failure with the case name, since all cases share one test.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<UpdateCheck> got = check(c.config);
    ASSERT_TRUE(got.ok()) << got.message();
    EXPECT_EQ(UpdateCheckLines(*got), c.lines);
    EXPECT_EQ(got->updateAvailable(), c.update);
  }
}

TEST_F(UpdateCheckTest, AnUnrecordedPaperBuildIsFoundByTheJarsChecksum) {
  const std::string jar = "installed jar";
  // The jar's contents hash to build 231's checksum while the newest STABLE entry is 233, so 231
  // is identified and 233 is reported as newer.
  WriteText(ws_ / "servers/paper-1.21.4.jar", jar);
  server_.serve("/v3/projects/paper/versions/1.21.4/builds",
                nlohmann::json::array({paperBuild(233, "STABLE", HexDigest("sha256", "newer")),
                                       paperBuild(232, "BETA", HexDigest("sha256", "beta")),
                                       paperBuild(231, "STABLE", HexDigest("sha256", jar))})
                    .dump());
  Config config{.Core = "paper", .MCVersion = "1.21.4", .ServerJar = "paper-1.21.4.jar"};
  Result<UpdateCheck> got = check(config);
  ASSERT_TRUE(got.ok()) << got.message();
  EXPECT_EQ(UpdateCheckLines(*got)[0], "已安装: Paper 1.21.4（构建 231，按校验值识别）");
  EXPECT_EQ(UpdateCheckLines(*got)[1], "同版本最新稳定构建: 233（有更新）");
  EXPECT_TRUE(got->updateAvailable());

  // A jar the list does not know: the newest build is shown, but not called newer.
  WriteText(ws_ / "servers/paper-1.21.4.jar", "a jar built by hand");
  // After the jar is rewritten with contents no build matches, the build stays unknown and
  // updateAvailable turns false even though 233 exists.
  got = check(config);
  ASSERT_TRUE(got.ok()) << got.message();
  EXPECT_EQ(UpdateCheckLines(*got)[0], "已安装: Paper 1.21.4（构建未知）");
  EXPECT_EQ(UpdateCheckLines(*got)[1], "同版本最新稳定构建: 233（无法与已安装的比较）");
  EXPECT_FALSE(got->updateAvailable());
}

TEST_F(UpdateCheckTest, ACatalogThatCannotBeReachedFailsTheCheckInPlainWords) {
  Config paper{.Core = "paper", .MCVersion = "1.21.4", .ServerJar = "paper-1.21.4.jar", .CoreBuild = "231"};
  {
    // Nothing listens on the port of a server that is gone.
    std::string gone;
    {
      // The server is destroyed at the end of this block, so its host names a port where nothing
      // listens.
      HttpsServer closed;
      gone = closed.host();
    }
    ScopedEnv host("HESTREL_PAPER_HOST", gone);
    Result<UpdateCheck> got = check(paper);
    EXPECT_TRUE(got.message().starts_with("无法连接到服务器（")) << got.message();
  }
  {
    // The .invalid top-level name is reserved never to resolve, which gives a name-resolution
    // error.
    ScopedEnv host("HESTREL_PAPER_HOST", "no-such-host.invalid");
    Result<UpdateCheck> got = check(paper);
    EXPECT_TRUE(got.message().starts_with("无法解析域名（")) << got.message();
  }
  // Only the version list is overridden with a 503, so the message must name that URL.
  server_.serve("/v3/projects/paper/versions", "{}", 503);
  EXPECT_EQ(check(paper).message(), "HTTP 503: " + paperVersionsURL());
  // Interrupted (Ctrl-C in the menu): no request goes out.
  size_t before = server_.requests().size();
  // While interrupted, the check must fail before sending anything, so the server's request count
  // stays the same; the flag is cleared before the next check runs.
  InterruptRequests();
  EXPECT_EQ(check(paper).message(), "已中断");
  ClearRequestInterrupt();
  EXPECT_EQ(server_.requests().size(), before);
}

}  // namespace
