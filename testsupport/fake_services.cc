/*
 * Builds the fake upstream services that the tests download from. HexDigest and ZipArchive make a
 * jar and the checksums that go with it. ApiFixture loads captured JSON documents.
 * ServeFakeServices registers every route on one HttpsServer and rewrites the host, checksum and
 * URL fields in those documents, so that each link leads back to that server and each check on the
 * jar passes.
 */
#include "fake_services.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <nlohmann/json.hpp>

namespace testing_support {

// Any name other than "sha1" selects SHA-256. Each byte becomes two lowercase digits, high nibble
// first, so 0xAB becomes "ab"; SHA-1 gives 40 characters and SHA-256 gives 64.
std::string HexDigest(const std::string& algorithm, const std::string& data) {
  const EVP_MD* md = algorithm == "sha1" ? EVP_sha1() : EVP_sha256();
  unsigned char sum[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), sum, &len, md, nullptr);
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < len; ++i) {
    out += kHex[sum[i] >> 4];
    out += kHex[sum[i] & 15];
  }
  return out;
}

// Lays out one local header with the name and the content, one central-directory entry, and the
// end record. Nothing is compressed, so the compressed and uncompressed sizes are equal.
std::string ZipArchive(const std::string& name, const std::string& content) {
  uint32_t crc = 0xffffffff;
  for (unsigned char c : content) {
    crc ^= c;
    // Bitwise reflected CRC-32. `0 - (crc & 1)` is all ones when the low bit is set and zero
    // otherwise, so the polynomial is XORed in only then. The value starts as all ones and is
    // inverted at the end.
    for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xedb88320 & (0 - (crc & 1)));
  }
  crc = ~crc;
  // Appends v little-endian in `bytes` bytes, so le(out, 0x0102, 2) appends 0x02 and then 0x01.
  // Any higher bytes of v are dropped.
  auto le = [](std::string* out, uint64_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) out->push_back(static_cast<char>((v >> (8 * i)) & 0xff));
  };
  // The fields a local header and a directory entry share: version needed,
  // flags, method (stored), time, date, CRC-32, sizes, name length, extra length.
  auto common = [&](std::string* out) {
    le(out, 10, 2), le(out, 0, 2), le(out, 0, 2), le(out, 0, 2), le(out, 0x21, 2);
    le(out, crc, 4), le(out, content.size(), 4), le(out, content.size(), 4);
    le(out, name.size(), 2), le(out, 0, 2);
  };
  std::string zip;
  le(&zip, 0x04034b50, 4);
  common(&zip);
  zip += name + content;
  // This offset is where the central directory starts, and the end record stores it. The entry's
  // own header-offset field stays 0 because the local header sits at byte 0.
  const size_t directory = zip.size();
  le(&zip, 0x02014b50, 4);
  le(&zip, 20, 2);  // made by
  common(&zip);
  le(&zip, 0, 2), le(&zip, 0, 2), le(&zip, 0, 2), le(&zip, 0, 4),
      le(&zip, 0, 4);  // comment, disk, attributes, offset
  zip += name;
  // The entry is 46 bytes plus the name, so "fake.txt" gives 54.
  const size_t directory_size = zip.size() - directory;
  le(&zip, 0x06054b50, 4);
  // Disk numbers are 0, and the record counts one entry on this disk and one in total.
  le(&zip, 0, 2), le(&zip, 0, 2), le(&zip, 1, 2), le(&zip, 1, 2);
  le(&zip, directory_size, 4), le(&zip, directory, 4), le(&zip, 0, 2);
  return zip;
}

// The root directory comes from the HESTREL_FIXTURES macro. A missing file records a non-fatal
// test failure and yields an empty string.
std::string ApiFixture(const std::string& name) {
  std::optional<std::string> text = ReadText(std::string(HESTREL_FIXTURES) + "/api/" + name);
  if (!text) ADD_FAILURE() << "missing fixture " << name;
  return text.value_or("");
}

namespace {

// Searching resumes after the inserted text, so a replacement that contains `from` is not scanned
// again. For example, "a" replaced by "aa" in "a" gives "aa".
std::string replaceAll(std::string s, const std::string& from, const std::string& to) {
  for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size()))
    s.replace(at, from.size(), to);
  return s;
}

// The file name and URL follow the routes served further down. For example, id 232 of 1.21.4 gives
// "paper-1.21.4-232.jar" under /v1/objects/<sha256>/.
nlohmann::json paperBuild(const HttpsServer& server, const FakeServices& fake, int id, const char* channel,
                          const std::string& version) {
  std::string file = "paper-" + version + "-" + std::to_string(id) + ".jar";
  return {{"id", id},
          {"time", "2025-01-10T12:00:00.000Z"},
          {"channel", channel},
          {"commits", nlohmann::json::array()},
          {"downloads",
           {{"server:default",
             {{"name", file},
              {"checksums", {{"sha256", fake.sha256}}},
              {"size", fake.jar.size()},
              {"url", server.url("/v1/objects/" + fake.sha256 + "/" + file)}}}}}};
}

// Build ids are kept in the order given, so 1.21.4 lists 232 before 231.
nlohmann::json paperVersion(const std::string& id, int java, std::vector<int> builds) {
  return {{"version",
           {{"id", id},
            {"support", {{"status", "SUPPORTED"}}},
            {"java", {{"version", {{"minimum", java}}}, {"flags", {{"recommended", {"-XX:+UseG1GC"}}}}}}}},
          {"builds", builds}};
}

}  // namespace

// Both digests are computed once and then embedded in every document that describes the jar.
FakeServices ServeFakeServices(HttpsServer& server, std::string jar) {
  FakeServices fake;
  fake.jar = std::move(jar);
  fake.sha1 = HexDigest("sha1", fake.jar);
  fake.sha256 = HexDigest("sha256", fake.jar);
  // url("") has no trailing slash, so swapping it in for a host prefix keeps the path after that
  // prefix.
  const std::string base = server.url("");

  // Vanilla: the manifest names the official hosts; all of them are this server.
  std::string manifest = ApiFixture("version_manifest.json");
  // Only that host prefix is rewritten; every other text in the manifest stays as captured.
  manifest = replaceAll(manifest, "https://piston-meta.mojang.com", base);
  server.serve("/mc/game/version_manifest.json", manifest);
  // The captured record keeps all its fields except the server download, whose SHA-1, size and URL
  // are replaced with those of the fake jar.
  nlohmann::json record = nlohmann::json::parse(ApiFixture("version-1.21.4.json"));
  record["downloads"]["server"]["sha1"] = fake.sha1;
  record["downloads"]["server"]["size"] = fake.jar.size();
  record["downloads"]["server"]["url"] = server.url("/v1/objects/" + fake.sha1 + "/server.jar");
  // This record is reached only when the manifest's link for 1.21.4 has exactly this path.
  server.serve("/v1/packages/a3bcba436caa849622fd7e1e5b89489ed6c9ac63/1.21.4.json", record.dump(4));
  server.serve("/v1/objects/" + fake.sha1 + "/server.jar", fake.jar, 200, "application/java-archive");

  // Paper, in the shape of the download API version 3.
  nlohmann::json versions = {{"versions",
                              {paperVersion("1.21.5", 21, {3}), paperVersion("1.21.4", 21, {232, 231}),
                               paperVersion("1.20.4", 17, {499})}}};
  // Three versions are listed; 1.21.5 has no STABLE build.
  server.serve("/v3/projects/paper/versions", versions.dump());
  server.serve("/v3/projects/paper/versions/1.21.5/builds",
               nlohmann::json::array({paperBuild(server, fake, 3, "ALPHA", "1.21.5")}).dump());
  server.serve("/v3/projects/paper/versions/1.21.4/builds",
               nlohmann::json::array({paperBuild(server, fake, 232, "BETA", "1.21.4"),
                                      paperBuild(server, fake, 231, "STABLE", "1.21.4")})
                   .dump());
  server.serve("/v3/projects/paper/versions/1.20.4/builds",
               nlohmann::json::array({paperBuild(server, fake, 499, "STABLE", "1.20.4")}).dump());
  // Every Paper file holds the same bytes, so the one SHA-256 fits each of them.
  for (const char* file :
       {"paper-1.21.5-3.jar", "paper-1.21.4-232.jar", "paper-1.21.4-231.jar", "paper-1.20.4-499.jar"})
    server.serve("/v1/objects/" + fake.sha256 + "/" + file, fake.jar, 200, "application/java-archive");

  // Fabric.
  server.serve("/v2/versions/installer", ApiFixture("fabric-installer.json"));
  server.serve("/v2/versions/loader", ApiFixture("fabric-loader.json"));
  // Only loader 0.18.6 with installer 0.10.2 is served, for these two game versions; any other
  // combination gets the 404 answer.
  for (const char* game : {"1.21.4", "1.20.4"})
    server.serve(std::string("/v2/versions/loader/") + game + "/0.18.6/0.10.2/server/jar", fake.jar, 200,
                 "application/java-archive");
  return fake;
}

}  // namespace testing_support
