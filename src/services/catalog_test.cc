/*
 * Tests the catalog functions against fake HTTPS services: the vanilla version list read from a
 * version manifest, the Paper version list, the Java minimum read from a vanilla per-version
 * record, and the Paper stable-build search. The fixture's main server takes the place of the
 * services through the service environment, and a second server is named as the mirror host
 * through an environment variable, so a test can tell which host answered. Most tests swap in one
 * document with serve() and check what the catalog makes of it, including malformed and failing
 * answers.
 */
#include "services/catalog.h"

#include <gtest/gtest.h>

#include "fake_services.h"
#include "https_server.h"
#include "net/http_client.h"
#include "workspace.h"

using testing_support::ApiFixture;
using testing_support::HttpsServer;
using testing_support::ScopedEnv;
using testing_support::ScopedServiceEnv;
using testing_support::ServeFakeServices;

namespace {

// Reduces a catalog to its IDs in order, so expectations can check order and duplicates without
// the other fields.
std::vector<std::string> ids(const std::vector<CoreVersion>& catalog) {
  std::vector<std::string> out;
  for (const CoreVersion& v : catalog) out.push_back(v.ID);
  return out;
}

// Members are built in declaration order: env_ needs server_ and mirror_env_ needs mirror_, so
// both servers must stay declared above them.
class CatalogTest : public ::testing::Test {
 protected:
  HttpsServer server_;
  HttpsServer mirror_;
  ScopedServiceEnv env_{server_};
  ScopedEnv mirror_env_{"HESTREL_MIRROR_HOST", mirror_.host()};
  Config config_;
};

// Only release entries appear, in the manifest's order. JavaMin is 0 for every entry, so the list
// does not fill it in.
TEST_F(CatalogTest, VanillaCatalogOfTheCapturedManifest) {
  ServeFakeServices(server_);
  Result<std::vector<CoreVersion>> catalog = listVanillaVersions(config_);
  ASSERT_TRUE(catalog.ok()) << catalog.message();
  EXPECT_EQ(ids(*catalog), (std::vector<std::string>{"1.21.4", "1.21.3", "1.21.2", "1.21.1", "1.21", "1.20.6",
                                                     "1.20.5", "1.2.1", "1.1", "1.0"}));
  // The first entry keeps the record URL from the manifest, pointing at the fake server.
  EXPECT_EQ(
      catalog->front(),
      (CoreVersion{"1.21.4", server_.url("/v1/packages/a3bcba436caa849622fd7e1e5b89489ed6c9ac63/1.21.4.json"),
                   0}));
  for (const CoreVersion& v : *catalog) EXPECT_EQ(v.JavaMin, 0);
}

// Each case is served in turn. The type must equal "release" exactly, so "Release", "snapshot" and
// "old_beta" are dropped. A document without versions, an empty array and null all give an empty
// catalog. Entries without url are kept, a missing id becomes "", and duplicates are kept.
TEST_F(CatalogTest, VanillaReleaseFilter) {
  struct Case {
    const char* manifest;
    std::vector<std::string> want;
  } cases[] = {
      {R"({"versions":[{"id":"1.21.4","type":"release","url":"u1"},{"id":"24w46a","type":"snapshot","url":"u2"},
                       {"id":"1.21.3","type":"release","url":"u3"}]})",
       {"1.21.4", "1.21.3"}},
      {R"({"versions":[{"id":"1.21.4","type":"Release","url":"u1"},{"id":"b1.8","type":"old_beta"}]})", {}},
      {R"({"latest":{"release":"1.21.4"}})", {}},
      {R"({"versions":[]})", {}},
      {R"({"versions":null})", {}},
      {R"({"versions":[{"id":"x","type":"release"},{"id":"x","type":"release","url":"u"},{"type":"release"}]})",
       {"x", "x", ""}},
  };
  for (const Case& c : cases) {
    server_.serve("/mc/game/version_manifest.json", c.manifest);
    Result<std::vector<CoreVersion>> catalog = listVanillaVersions(config_);
    ASSERT_TRUE(catalog.ok()) << catalog.message();
    EXPECT_EQ(ids(*catalog), c.want) << c.manifest;
  }
  // A numeric id, or versions given as an object instead of an array, is a decode error rather
  // than an empty list.
  server_.serve("/mc/game/version_manifest.json", R"({"versions":[{"id":1}]})");
  EXPECT_FALSE(listVanillaVersions(config_).ok());
  server_.serve("/mc/game/version_manifest.json", R"({"versions":{}})");
  EXPECT_FALSE(listVanillaVersions(config_).ok());
}

// The main server serves a different document, so the single "mirror" ID proves only the mirror
// was read while Mirror is set.
TEST_F(CatalogTest, VanillaManifestComesFromTheMirrorWhenAsked) {
  server_.serve("/mc/game/version_manifest.json", R"({"versions":[{"id":"official","type":"release"}]})");
  mirror_.serve("/mc/game/version_manifest.json", R"({"versions":[{"id":"mirror","type":"release"}]})");
  config_.Mirror = true;
  Result<std::vector<CoreVersion>> catalog = listVanillaVersions(config_);
  ASSERT_TRUE(catalog.ok()) << catalog.message();
  EXPECT_EQ(ids(*catalog), std::vector<std::string>{"mirror"});

  // The HTTP error names the URL that was actually requested: the mirror's while Mirror is on, the
  // main server's once it is off.
  mirror_.serve("/mc/game/version_manifest.json", "busy", 503, "text/plain");
  EXPECT_EQ(listVanillaVersions(config_).message(),
            "HTTP 503: " + mirror_.url("/mc/game/version_manifest.json"));
  config_.Mirror = false;
  server_.serve("/mc/game/version_manifest.json", "busy", 503, "text/plain");
  EXPECT_EQ(listVanillaVersions(config_).message(),
            "HTTP 503: " + server_.url("/mc/game/version_manifest.json"));
}

// Unlike vanilla, the Paper list keeps the served order and reads each version's Java minimum. The
// URL field stays empty.
TEST_F(CatalogTest, PaperCatalogKeepsTheServedOrderAndJavaMinimum) {
  ServeFakeServices(server_);
  Result<std::vector<CoreVersion>> catalog = listPaperVersions();
  ASSERT_TRUE(catalog.ok()) << catalog.message();
  EXPECT_EQ(*catalog, (std::vector<CoreVersion>{{"1.21.5", "", 21}, {"1.21.4", "", 21}, {"1.20.4", "", 17}}));

  // A version without java data gets JavaMin 0, and extra fields such as builds are ignored.
  server_.serve("/v3/projects/paper/versions",
                R"({"versions":[{"version":{"id":"1.8.8"},"builds":[445]},
                                {"version":{"id":"1.21.4","java":{"version":{"minimum":21}}}}]})");
  catalog = listPaperVersions();
  ASSERT_TRUE(catalog.ok()) << catalog.message();
  EXPECT_EQ(*catalog, (std::vector<CoreVersion>{{"1.8.8", "", 0}, {"1.21.4", "", 21}}));

  // A minimum given as a string fails the whole list. A 500 answer gives an error naming
  // paperVersionsURL().
  server_.serve("/v3/projects/paper/versions",
                R"({"versions":[{"version":{"id":"1","java":{"version":{"minimum":"21"}}}}]})");
  EXPECT_FALSE(listPaperVersions().ok());
  server_.serve("/v3/projects/paper/versions", R"({"ok":false,"error":"x"})", 500);
  EXPECT_EQ(listPaperVersions().message(), "HTTP 500: " + paperVersionsURL());
}

// The minimum comes from javaVersion.majorVersion. An absent field, a non-integer value and a 404
// all give 0 rather than an error, and a null config is accepted.
TEST_F(CatalogTest, VanillaJavaMin) {
  server_.serve("/r/1.21.4.json", ApiFixture("version-1.21.4.json"));
  server_.serve("/r/1.16.5.json", ApiFixture("version-1.16.5.json"));
  server_.serve("/r/old.json", R"({"id":"1.7.10","downloads":{}})");
  server_.serve("/r/odd.json", R"({"javaVersion":{"majorVersion":"8"}})");
  EXPECT_EQ(vanillaJavaMin(&config_, ""), 0);
  EXPECT_EQ(vanillaJavaMin(&config_, server_.url("/r/1.21.4.json")), 21);
  EXPECT_EQ(vanillaJavaMin(nullptr, server_.url("/r/1.16.5.json")), 8);
  EXPECT_EQ(vanillaJavaMin(&config_, server_.url("/r/old.json")), 0);
  EXPECT_EQ(vanillaJavaMin(&config_, server_.url("/r/odd.json")), 0);
  EXPECT_EQ(vanillaJavaMin(&config_, server_.url("/r/missing.json")), 0);
  EXPECT_EQ(server_.requests().size(), 5u);  // none for the empty URL

  // With the mirror on, the metadata host is swapped for the mirror host, and
  // a URL naming another host goes out unchanged.
  mirror_.serve("/r/1.21.4.json", R"({"javaVersion":{"majorVersion":99}})");
  config_.Mirror = true;
  EXPECT_EQ(vanillaJavaMin(&config_, server_.url("/r/1.21.4.json")), 99);
  // A server on a third host: getting 17 rather than the mirror's 99 shows its URL was not
  // rewritten.
  HttpsServer elsewhere;
  elsewhere.serve("/r/1.21.4.json", R"({"javaVersion":{"majorVersion":17}})");
  EXPECT_EQ(vanillaJavaMin(&config_, elsewhere.url("/r/1.21.4.json")), 17);
}

// Only channel exactly "STABLE" counts, and the build also needs a "server:default" download whose
// url is a non-empty string. The search goes past an unusable stable build, as in the sixth case.
// A non-array document, or a url of another type, gives false rather than an error.
TEST_F(CatalogTest, PaperStableBuildSearch) {
  const char* jar = R"("downloads":{"server:default":{"url":"https://x/a.jar","checksums":{"sha256":"ab"}}})";
  struct Case {
    std::string builds;
    bool want;
  } cases[] = {
      {std::string(R"([{"id":2,"channel":"BETA",)") + jar + R"(},{"id":1,"channel":"STABLE",)" + jar + "}]",
       true},
      {std::string(R"([{"id":2,"channel":"ALPHA",)") + jar + R"(},{"id":1,"channel":"RECOMMENDED",)" + jar +
           "}]",
       false},
      {std::string(R"([{"id":1,"channel":"stable",)") + jar + "}]", false},
      {R"([{"channel":"STABLE","downloads":{"mojmap":{"url":"https://x/m.jar"}}}])", false},
      {R"([{"channel":"STABLE","downloads":{"server:default":{"url":""}}}])", false},
      {R"([{"channel":"STABLE"},{"channel":"STABLE","downloads":{"server:default":{"url":"https://x/b.jar"}}}])",
       true},
      {"[]", false},
      {R"({"ok":false})", false},
      {R"([{"channel":"STABLE","downloads":{"server:default":{"url":5}}}])", false},
  };
  for (const Case& c : cases) {
    server_.serve("/v3/projects/paper/versions/1.21.4/builds", c.builds);
    EXPECT_EQ(paperHasStableBuild("1.21.4"), c.want) << c.builds;
  }
  EXPECT_FALSE(paperHasStableBuild("9.9.9"));  // 404 from the service
}

// The version is escaped into one path segment: a space becomes %20 and ".." becomes %2E%2E. A
// version cannot reach another path this way, so the traversal attempt asks for a path nothing
// serves and gets false.
TEST_F(CatalogTest, PaperVersionIsOnePathSegment) {
  server_.serve("/v3/projects/paper/versions/1.14 Pre-Release 1/builds",
                R"([{"channel":"STABLE","downloads":{"server:default":{"url":"https://x/b.jar"}}}])");
  EXPECT_TRUE(paperHasStableBuild("1.14 Pre-Release 1"));
  EXPECT_EQ(server_.requests().back(), "/v3/projects/paper/versions/1.14%20Pre-Release%201/builds");
  EXPECT_FALSE(paperHasStableBuild("../../../paper/versions/1.14 Pre-Release 1"));
  EXPECT_EQ(paperBuildsURL(".."), paperProjectBase() + "/versions/%2E%2E/builds");
}

}  // namespace
