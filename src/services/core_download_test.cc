/*
 * Tests downloading server jars through fake HTTPS services in a temporary workspace. The fixture
 * starts one server in place of every service, with fake catalogs whose jar is a zip holding one
 * 1.5 MB entry, so each core's download can be compared byte for byte with fake_.jar. Tests
 * replace single documents or jar answers to reach each refusal: bad core or version names,
 * missing or wrong checksums, incomplete archives, HTTP errors and a certificate failure. They
 * check that an installed jar survives each failure and that nothing is printed to stdout. Extra
 * servers stand for the mirror host and for a second, unrecognised service.
 */
#include "services/core_download.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include "fake_services.h"
#include "https_server.h"
#include "recording_reporter.h"
#include "net/http_client.h"
#include "services/catalog.h"
#include "stdio_redirect.h"
#include "workspace.h"

using testing_support::ApiFixture;
using testing_support::CapturedStdout;
using testing_support::FakeServices;
using testing_support::HexDigest;
using testing_support::HttpsServer;
using testing_support::ReadText;
using testing_support::ScopedEnv;
using testing_support::ScopedServiceEnv;
using testing_support::ServeFakeServices;
using testing_support::TempWorkspace;
using testing_support::WriteText;
using testing_support::ZipArchive;

namespace {

// Uses stat(), so files and directories both count. Tests use it to show that no servers directory
// or .part file was left.
bool exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

// The per-version record path the fake services serve for 1.21.4. Tests serve an altered record
// here.
const char kRecordPath[] = "/v1/packages/a3bcba436caa849622fd7e1e5b89489ed6c9ac63/1.21.4.json";

// Members are built in declaration order: env_ and fake_ both need server_, so server_ must stay
// above them. fake_ keeps the served jar and the digests tests compare against.
class CoreDownloadTest : public ::testing::Test {
 protected:
  TempWorkspace ws_;
  HttpsServer server_;
  ScopedServiceEnv env_{server_};
  FakeServices fake_ = ServeFakeServices(server_, ZipArchive("data.bin", std::string(1500000, 'J')));
  Config config_;

  // Joins under the workspace: jarPath("paper-1.21.4.jar") is the workspace's
  // servers/paper-1.21.4.jar.
  std::string jarPath(const std::string& name) { return ws_ / ("servers/" + name); }
};

// Each case gives the one step line expected, the last request (which must be the jar itself), and
// the build and installer reported. Paper's 231 and Fabric's 0.18.6 and 0.10.2 come from the fake
// catalogs.
TEST_F(CoreDownloadTest, EachCoreLandsItsCheckedJarInServers) {
  struct Case {
    const char* core;
    const char* announcement;
    std::string jar_request;
    const char* build;
    const char* installer;
  } cases[] = {
      {"vanilla", "step: 下载原版核心 1.21.4 ...", "/v1/objects/" + fake_.sha1 + "/server.jar", "", ""},
      {"paper", "step: 下载 Paper 1.21.4 ...", "/v1/objects/" + fake_.sha256 + "/paper-1.21.4-231.jar", "231", ""},
      {"fabric", "step: 下载 Fabric 1.21.4 ...", "/v2/versions/loader/1.21.4/0.18.6/0.10.2/server/jar", "0.18.6",
       "0.10.2"},
  };
  for (const Case& c : cases) {
    // Its step and progress go to the reporter (the wizard's shows them on
    // the terminal); it prints nothing itself.
    CapturedStdout out;
    testing_support::RecordingReporter reporter;
    Result<CoreJar> jar = downloadCoreJar(config_, c.core, "1.21.4", reporter);
    ASSERT_TRUE(jar.ok()) << c.core << ": " << jar.message();
    EXPECT_EQ(jar->build, c.build);
    EXPECT_EQ(jar->installer, c.installer);
    std::string* name = &jar->file;
    EXPECT_EQ(*name, std::string(c.core) + "-1.21.4.jar");
    EXPECT_EQ(ReadText(jarPath(*name)), fake_.jar);
    // A finished download leaves no .part file beside the jar.
    EXPECT_FALSE(exists(jarPath(*name) + ".part"));
    EXPECT_EQ(out.Text(), "");
    EXPECT_EQ(reporter.lines, std::vector<std::string>{c.announcement});
    // At least one progress update and exactly one end per download.
    EXPECT_GE(reporter.progress, 1);
    EXPECT_EQ(reporter.ends, 1);
    EXPECT_EQ(server_.requests().back(), c.jar_request);
  }
}

// Every case fails before any request. Core names are matched exactly, and versions such as "",
// ".", ".." or "../../config" are not plain names. The NUL byte appears as \0 in the message.
TEST_F(CoreDownloadTest, RefusedBeforeAnyRequest) {
  struct Case {
    std::string core;
    std::string version;
    std::string error;
  } cases[] = {
      {"Paper", "1.21.4", "暂不支持的核心: Paper"},
      {"forge", "1.21.4", "暂不支持的核心: forge"},
      {"", "1.21.4", "暂不支持的核心: "},
      {"vanilla", "", "无效的版本号: \"\""},
      {"paper", "..", "无效的版本号: \"..\""},
      {"fabric", ".", "无效的版本号: \".\""},
      {"vanilla", "../../config", "无效的版本号: \"../../config\""},
      {"paper", std::string("1.21\0x", 6), "无效的版本号: \"1.21\\0x\""},
  };
  for (const Case& c : cases) {
    CapturedStdout out;
    Result<std::string> name = downloadCore(config_, c.core, c.version);
    EXPECT_EQ(name.message(), c.error);
    EXPECT_EQ(out.Text(), "");
  }
  EXPECT_TRUE(server_.requests().empty());
  // No refusal creates the servers directory.
  EXPECT_FALSE(exists(ws_ / "servers"));
}

// Neither version is found as a release in the fake manifest, so both fail at the manifest lookup.
TEST_F(CoreDownloadTest, VanillaVersionMustBeARelease) {
  CapturedStdout out;
  EXPECT_EQ(downloadCore(config_, "vanilla", "1.21.4-rc3").message(), "未找到版本 1.21.4-rc3");
  EXPECT_EQ(downloadCore(config_, "vanilla", "9.9").message(), "未找到版本 9.9");
  EXPECT_EQ(out.Text(), "");
}

TEST_F(CoreDownloadTest, VanillaLastMatchingEntryDecides) {
  // This first release's record points its jar at an unreachable address, so choosing it would
  // fail the download.
  server_.serve("/r1.json", R"({"downloads":{"server":{"url":"https://127.0.0.1:1/never.jar","sha1":")" +
                                fake_.sha1 + R"("}}})");
  // Three entries share the id: a release, a snapshot with an unreachable URL, and a second
  // release.
  server_.serve("/mc/game/version_manifest.json",
                R"({"versions":[{"id":"1.21.4","type":"release","url":")" + server_.url("/r1.json") +
                    R"("},{"id":"1.21.4","type":"snapshot","url":"https://127.0.0.1:1/x"},
                    {"id":"1.21.4","type":"release","url":")" +
                    server_.url(kRecordPath) + R"("}]})");
  CapturedStdout out;
  Result<std::string> name = downloadCore(config_, "vanilla", "1.21.4");
  ASSERT_TRUE(name.ok()) << name.message();
  // The earlier release's record is never requested, so the last release entry decided.
  EXPECT_EQ(server_.count("/r1.json"), 0);
  EXPECT_EQ(server_.count(kRecordPath), 1);
}

TEST_F(CoreDownloadTest, VanillaMirrorCarriesAllThreeRequests) {
  HttpsServer mirror;
  // The mirror host is taken from this environment variable for the scope of the test.
  ScopedEnv mirror_host("HESTREL_MIRROR_HOST", mirror.host());
  ServeFakeServices(mirror, fake_.jar);
  // The mirror serves the documents unchanged: their URLs name the official hosts.
  std::string manifest = ApiFixture("version_manifest.json");
  // Replaces every occurrence of the quoted prefix in the fixture with the main server's base URL.
  // 30 is the length of that prefix.
  for (size_t at; (at = manifest.find("https://piston-meta.mojang.com")) != std::string::npos;)
    manifest.replace(at, 30, server_.url(""));
  mirror.serve("/mc/game/version_manifest.json", manifest);
  // The record's jar URL also names the main server, so a download that reached the mirror shows
  // both URLs were rewritten.
  nlohmann::json record = nlohmann::json::parse(ApiFixture("version-1.21.4.json"));
  record["downloads"]["server"]["sha1"] = fake_.sha1;
  record["downloads"]["server"]["size"] = fake_.jar.size();
  record["downloads"]["server"]["url"] = server_.url("/v1/objects/" + fake_.sha1 + "/server.jar");
  mirror.serve(kRecordPath, record.dump());

  config_.Mirror = true;
  CapturedStdout out;
  Result<std::string> name = downloadCore(config_, "vanilla", "1.21.4");
  ASSERT_TRUE(name.ok()) << name.message();
  EXPECT_EQ(ReadText(jarPath(*name)), fake_.jar);
  // Nothing reached the main server: the manifest, the record and the jar, in that order, all went
  // to the mirror.
  EXPECT_TRUE(server_.requests().empty());
  EXPECT_EQ(mirror.requests(), (std::vector<std::string>{"/mc/game/version_manifest.json", kRecordPath,
                                                         "/v1/objects/" + fake_.sha1 + "/server.jar"}));
}

TEST_F(CoreDownloadTest, MirrorIsNeverUsedForPaperAndFabric) {
  HttpsServer mirror;
  ScopedEnv mirror_host("HESTREL_MIRROR_HOST", mirror.host());
  // The mirror serves nothing. Both downloads succeed from the main server, and the mirror sees no
  // request.
  config_.Mirror = true;
  CapturedStdout out;
  EXPECT_TRUE(downloadCore(config_, "paper", "1.21.4").ok());
  EXPECT_TRUE(downloadCore(config_, "fabric", "1.21.4").ok());
  EXPECT_TRUE(mirror.requests().empty());
}

TEST_F(CoreDownloadTest, WrongChecksumLeavesTheInstalledJar) {
  // Installed jars must stay in place when a new download fails verification.
  WriteText(jarPath("vanilla-1.21.4.jar"), "installed vanilla");
  WriteText(jarPath("paper-1.21.4.jar"), "installed paper");
  nlohmann::json record = nlohmann::json::parse(ApiFixture("version-1.21.4.json"));
  // The digest of other content, so the served jar cannot match. The error quotes both the
  // expected and the actual SHA-1.
  std::string wrong_sha1 = HexDigest("sha1", "tampered");
  record["downloads"]["server"]["sha1"] = wrong_sha1;
  record["downloads"]["server"]["size"] = fake_.jar.size();
  record["downloads"]["server"]["url"] = server_.url("/v1/objects/" + fake_.sha1 + "/server.jar");
  server_.serve(kRecordPath, record.dump());
  // One extra byte makes Paper's jar miss its published SHA-256 and size.
  server_.serve("/v1/objects/" + fake_.sha256 + "/paper-1.21.4-231.jar", fake_.jar + "x", 200,
                "application/java-archive");

  CapturedStdout out;
  Result<std::string> vanilla = downloadCore(config_, "vanilla", "1.21.4");
  EXPECT_EQ(vanilla.message(), "文件校验失败 (SHA-1): 应为 " + wrong_sha1 + "，实际为 " + fake_.sha1);
  Result<std::string> paper = downloadCore(config_, "paper", "1.21.4");
  EXPECT_NE(paper.message().find("文件"), std::string::npos) << paper.message();
  EXPECT_EQ(ReadText(jarPath("vanilla-1.21.4.jar")), "installed vanilla");
  EXPECT_EQ(ReadText(jarPath("paper-1.21.4.jar")), "installed paper");
  // After a failed check, no .part file is left either.
  EXPECT_FALSE(exists(jarPath("vanilla-1.21.4.jar.part")));
  EXPECT_FALSE(exists(jarPath("paper-1.21.4.jar.part")));
}

TEST_F(CoreDownloadTest, MissingChecksumIsRefused) {
  nlohmann::json record = nlohmann::json::parse(ApiFixture("version-1.21.4.json"));
  // The record loses its sha1, and the Paper build has no sha256. Both are refused before anything
  // is written, so even the servers directory is absent.
  record["downloads"]["server"].erase("sha1");
  server_.serve(kRecordPath, record.dump());
  server_.serve("/v3/projects/paper/versions/1.21.4/builds",
                R"([{"id":1,"channel":"STABLE","downloads":{"server:default":{"url":")" +
                    server_.url("/v1/objects/x/paper.jar") + R"("}}}])");
  CapturedStdout out;
  EXPECT_NE(downloadCore(config_, "vanilla", "1.21.4").message().find("SHA-1 校验值"), std::string::npos);
  EXPECT_NE(downloadCore(config_, "paper", "1.21.4").message().find("SHA-256 校验值"), std::string::npos);
  EXPECT_EQ(out.Text(), "");
  EXPECT_FALSE(exists(ws_ / "servers"));
}

TEST_F(CoreDownloadTest, JarFailuresLeaveTheDestinationAsItWas) {
  WriteText(jarPath("paper-1.21.4.jar"), "installed paper");
  const std::string jar_path = "/v1/objects/" + fake_.sha256 + "/paper-1.21.4-231.jar";
  // The 404 error names the jar's URL.
  server_.serve(jar_path, "gone", 404, "text/plain");
  CapturedStdout out;
  EXPECT_EQ(downloadCore(config_, "paper", "1.21.4").message(), "HTTP 404: " + server_.url(jar_path));
  // The handler announces the full length but writes only the first 1000 bytes, then stops, so the
  // transfer ends short.
  server_.handle(jar_path, [this](const httplib::Request&, httplib::Response& res) {
    res.set_content_provider(fake_.jar.size(), "application/java-archive",
                             [this](size_t offset, size_t, httplib::DataSink& sink) {
                               if (offset > 0) return false;
                               return sink.write(fake_.jar.data(), 1000);
                             });
  });
  Result<std::string> cut = downloadCore(config_, "paper", "1.21.4");
  EXPECT_FALSE(cut.ok());
  EXPECT_EQ(ReadText(jarPath("paper-1.21.4.jar")), "installed paper");
  // The installed jar is kept, while the 1000 received bytes remain in the .part file, unlike the
  // checksum failures.
  EXPECT_EQ(ReadText(jarPath("paper-1.21.4.jar.part"))->size(), 1000u);
}

TEST_F(CoreDownloadTest, AnIncompleteJarNeverReplacesTheInstalledOne) {
  // The Fabric service publishes no checksum: an empty or cut answer of 200
  // must not replace a working jar.
  const std::string jar_path = "/v2/versions/loader/1.21.4/0.18.6/0.10.2/server/jar";
  // A zip without a comment ends in its 22-byte end-of-central-directory record. Byte 12 of that
  // record is the low byte of the directory's size, which is little-endian.
  std::string bad_directory = fake_.jar;
  bad_directory[bad_directory.size() - 22 + 12] -= 2;  // the directory's size: it would start mid-entry
  struct Case {
    const char* what;
    std::string body;
  } cases[] = {
      {"empty", ""},
      {"cut short", fake_.jar.substr(0, 1000000)},
      {"last byte missing", fake_.jar.substr(0, fake_.jar.size() - 1)},
      {"an error page", "<html><body>502 Bad Gateway</body></html>"},
      {"a directory not where the end record says", bad_directory},
  };
  for (const Case& c : cases) {
    WriteText(jarPath("fabric-1.21.4.jar"), "installed fabric");
    server_.serve(jar_path, c.body, 200, "application/java-archive");
    CapturedStdout out;
    Result<std::string> name = downloadCore(config_, "fabric", "1.21.4");
    // The error reports the bytes received, for example 0 for the empty answer and 1000000 for the
    // cut one.
    EXPECT_EQ(name.message(),
              "文件不完整: 收到的 " + std::to_string(c.body.size()) + " 字节不是完整的 jar (zip) 文件")
        << c.what;
    EXPECT_EQ(ReadText(jarPath("fabric-1.21.4.jar")), "installed fabric") << c.what;
    // None of these bodies leaves a .part file behind.
    EXPECT_FALSE(exists(jarPath("fabric-1.21.4.jar.part"))) << c.what;
  }
  // The same holds for a checked core whose metadata vouches for a broken file.
  WriteText(jarPath("vanilla-1.21.4.jar"), "installed vanilla");
  // The record vouches for this page with its own SHA-1 and size, so only the zip check can reject
  // it.
  const std::string page = "<html>not a jar</html>";
  nlohmann::json record = nlohmann::json::parse(ApiFixture("version-1.21.4.json"));
  record["downloads"]["server"]["sha1"] = HexDigest("sha1", page);
  record["downloads"]["server"]["size"] = page.size();
  record["downloads"]["server"]["url"] = server_.url("/page.jar");
  server_.serve(kRecordPath, record.dump());
  server_.serve("/page.jar", page, 200, "application/java-archive");
  CapturedStdout out;
  EXPECT_NE(downloadCore(config_, "vanilla", "1.21.4").message().find("不是完整的 jar"), std::string::npos);
  EXPECT_EQ(ReadText(jarPath("vanilla-1.21.4.jar")), "installed vanilla");
}

TEST_F(CoreDownloadTest, PaperWithoutStableBuild) {
  CapturedStdout out;
  // The fake 1.21.5 builds include no stable one, and 1.8.8's build list answers 404. In both
  // cases no jar is requested.
  EXPECT_EQ(downloadCore(config_, "paper", "1.21.5").message(), "版本 1.21.5 暂无稳定构建");
  EXPECT_EQ(downloadCore(config_, "paper", "1.8.8").message(),
            "HTTP 404: " + server_.url("/v3/projects/paper/versions/1.8.8/builds"));
  EXPECT_EQ(out.Text(), "");
  EXPECT_EQ(server_.count("/v1/objects/" + fake_.sha256 + "/paper-1.21.5-3.jar"), 0);
}

TEST_F(CoreDownloadTest, PaperBuildIdMustBeAnInteger) {
  // An id given as text makes the build list unreadable for the download.
  server_.serve(
      "/v3/projects/paper/versions/1.21.4/builds",
      R"([{"id":"231","channel":"STABLE","downloads":{"server:default":{"url":"https://x/y.jar"}}}])");
  CapturedStdout out;
  EXPECT_FALSE(downloadCore(config_, "paper", "1.21.4").ok());
  EXPECT_TRUE(paperHasStableBuild("1.21.4"));  // the stable-build search does not read "id"
}

TEST_F(CoreDownloadTest, FabricListsAreBothReadBeforeEitherIsExamined) {
  CapturedStdout out;
  // No stable installer. The error comes only after the loader list was read as well.
  server_.serve("/v2/versions/installer", R"([{"version":"1.0.1","stable":false}])");
  EXPECT_EQ(downloadCore(config_, "fabric", "1.21.4").message(), "获取 Fabric 元数据失败");
  EXPECT_EQ(server_.count("/v2/versions/installer"), 1);
  EXPECT_EQ(server_.count("/v2/versions/loader"), 1);

  // The first stable entry decides, even with an empty version.
  server_.serve("/v2/versions/installer", ApiFixture("fabric-installer.json"));
  // The first stable loader has an empty version, so it is picked and then refused.
  server_.serve("/v2/versions/loader",
                R"([{"version":"","stable":true},{"version":"0.18.6","stable":true}])");
  EXPECT_EQ(downloadCore(config_, "fabric", "1.21.4").message(), "获取 Fabric 元数据失败");

  // A failing installer list returns its HTTP error with its URL.
  server_.serve("/v2/versions/installer", "down", 503, "text/plain");
  EXPECT_EQ(downloadCore(config_, "fabric", "1.21.4").message(), "HTTP 503: " + fabricInstallerListURL());
  EXPECT_EQ(server_.count("/v2/versions/loader"), 2);  // not asked again after the failure
  EXPECT_EQ(out.Text(), "");
}

TEST_F(CoreDownloadTest, FabricJarUrlEncodesEachSegment) {
  // A loader version with '+' and a game version with spaces exercise the escaping of each
  // segment.
  server_.serve("/v2/versions/loader", R"([{"version":"0.10.6+build.214","stable":true}])");
  server_.serve("/v2/versions/loader/1.14 Pre-Release 1/0.10.6+build.214/0.10.2/server/jar", fake_.jar, 200,
                "application/java-archive");
  CapturedStdout out;
  Result<std::string> name = downloadCore(config_, "fabric", "1.14 Pre-Release 1");
  ASSERT_TRUE(name.ok()) << name.message();
  // The local file name keeps the version unescaped, spaces included.
  EXPECT_EQ(*name, "fabric-1.14 Pre-Release 1.jar");
  EXPECT_EQ(server_.requests().back(),
            "/v2/versions/loader/1.14%20Pre-Release%201/0.10.6%2Bbuild.214/0.10.2/server/jar");
  EXPECT_EQ(ReadText(jarPath(*name)), fake_.jar);
  // A version the Fabric service cannot serve shows only in the download.
  EXPECT_EQ(downloadCore(config_, "fabric", "0.1").message(),
            "HTTP 404: " + fabricMetaBase() + "/versions/loader/0.1/0.10.6%2Bbuild.214/0.10.2/server/jar");
}

TEST_F(CoreDownloadTest, UntrustedServiceFailsBeforeAnyFile) {
  // A second set of fake services takes over the service environment, while SSL_CERT_FILE names
  // the test CA. Every core then fails with a certificate error before any file or directory is
  // created.
  HttpsServer impostor(false);
  ServeFakeServices(impostor, fake_.jar);
  ScopedServiceEnv impostor_env(impostor);
  ScopedEnv ca("SSL_CERT_FILE", testing_support::TestCaFile());
  for (const char* core : {"vanilla", "paper", "fabric"}) {
    CapturedStdout out;
    Result<std::string> name = downloadCore(config_, core, "1.21.4");
    EXPECT_NE(name.message().find("certificate"), std::string::npos) << name.message();
    EXPECT_EQ(out.Text(), "");
  }
  EXPECT_FALSE(exists(ws_ / "servers"));
}

}  // namespace
