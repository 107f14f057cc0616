/*
 * Tests the backup manifest end to end. It encodes a path-keyed map of files as text, with a
 * versioned header, one line per file and a closing count, and decodes that text back byte for
 * byte while refusing damaged or unsafe input. It writes and reads the manifest inside a backup
 * folder and hashes files with SHA-256. It also checks a folder tree against a manifest. Each
 * VerifyTree case damages a freshly written tree and compares the described problems, in order,
 * with what an operator would read.
 */
#include "world/manifest.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "tree.h"
#include "workspace.h"

namespace {

// Gives the hash on success and the error message otherwise, so a failure shows up as a mismatch
// in EXPECT_EQ instead of a dereference of a failed Result.
std::string hashOf(const std::string& path) {
  Result<std::string> h = HashFile(path);
  return h.ok() ? *h : h.message();
}

using testing_support::MakeLink;
using testing_support::TempDir;
using testing_support::WriteText;

// SHA-256 of "", of "abc".
const char kEmpty[] = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
const char kAbc[] = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";

// Fields in the order path, size, whole seconds, nanoseconds, hash; the encoding test shows
// nanoseconds 5 written as the nine digits 000000005.
ManifestFile entry(std::string path, uint64_t size, int64_t sec, int64_t nsec, std::string sha) {
  return {std::move(path), size, sec, nsec, std::move(sha)};
}

// Keys each entry by its path, so a later entry with the same path replaces an earlier one and the
// result is ordered by path.
Manifest of(std::initializer_list<ManifestFile> entries) {
  Manifest m;
  for (const ManifestFile& e : entries) m[e.path] = e;
  return m;
}

TEST(Manifest, EncodesOneLineAFileBetweenHeaderAndCount) {
  Manifest m = of(
      {entry("world/region/r.0.0.mca", 3, 1740809109, 5, kAbc), entry("server.properties", 0, 7, 0, kEmpty)});
  // The lines come out sorted by path even though the entries were given the other way round; each
  // line is hash, size, seconds.nanoseconds, path.
  EXPECT_EQ(EncodeManifest(m), std::string("hestrel-manifest 1\n") + kEmpty +
                                   " 0 7.000000000 server.properties\n" + kAbc +
                                   " 3 1740809109.000000005 world/region/r.0.0.mca\n"
                                   "end 2\n");
  // An empty manifest still has both the header and a count line of zero.
  EXPECT_EQ(EncodeManifest({}), "hestrel-manifest 1\nend 0\n");
}

TEST(Manifest, PathsOfAnyBytesComeBackAsTheyWere) {
  struct Case {
    std::string path;
    std::string written;
  } cases[] = {
      {"a b", "a%20b"},
      {"100%", "100%25"},
      {"世界/区域.mca", "世界/区域.mca"},
      {"\xff\xfe", "\xff\xfe"},
  };
  for (const Case& c : cases) {
    // Seconds and nanoseconds are printed as separate integers, so -5 with 999999999 shows as
    // -5.999999999 rather than a signed fraction.
    Manifest m = of({entry(c.path, 1, -5, 999999999, kAbc)});
    std::string text = EncodeManifest(m);
    // Matching the leading space and trailing newline checks that the path is the last field on
    // its line.
    EXPECT_NE(text.find(" -5.999999999 " + c.written + "\n"), std::string::npos) << text;
    Result<Manifest> back = DecodeManifest(text);
    ASSERT_TRUE(back.ok()) << back.message();
    EXPECT_EQ(*back, m) << c.written;
  }
}

TEST(Manifest, RefusesAnythingButACompleteWellFormedOne) {
  // A valid header and a valid line prefix for a 3-byte file, so each case below differs from a
  // well-formed manifest only in the way its name says.
  const std::string h = "hestrel-manifest 1\n";
  const std::string abc = std::string(kAbc) + " 3 1.000000000 ";
  struct Case {
    const char* what;
    std::string text;
  } cases[] = {
      {"empty", ""},
      {"other header", "hestrel-manifest 2\nend 0\n"},
      {"no end", h + abc + "a\n"},
      {"cut mid line", h + abc + "a"},
      {"count wrong", h + abc + "a\nend 2\n"},
      {"after end", h + "end 0\n" + abc + "a\n"},
      {"upper-case hash",
       h + "BA7816BF8F01CFEA414140DE5DAE2223B00361A396177A9CB410FF61F20015AD 3 1.000000000 a\nend 1\n"},
      {"short hash", h + "ba78 3 1.000000000 a\nend 1\n"},
      {"size not a number", h + std::string(kAbc) + " x 1.000000000 a\nend 1\n"},
      {"nanoseconds short", h + std::string(kAbc) + " 3 1.5 a\nend 1\n"},
      {"no path", h + abc + "\nend 1\n"},
      {"absolute path", h + abc + "/etc/passwd\nend 1\n"},
      {"dot-dot", h + abc + "world/../../x\nend 1\n"},
      {"empty part", h + abc + "world//x\nend 1\n"},
      {"raw space", h + abc + "a b\nend 1\n"},
      {"plain byte escaped", h + abc + "%41\nend 1\n"},
      // Control characters: no world holds them, and the path would reach a terminal.
      {"NUL", h + abc + "a%00b\nend 1\n"},
      {"line feed", h + abc + "a%0Ab\nend 1\n"},
      {"escape", h + abc + "a%1B]0;x%07\nend 1\n"},
      {"unit separator", h + abc + "a%1F\nend 1\n"},
      {"delete", h + abc + "a%7F\nend 1\n"},
      {"cut escape", h + abc + "a%2\nend 1\n"},
      {"duplicate", h + abc + "a\n" + abc + "a\nend 2\n"},
      {"out of order", h + abc + "b\n" + abc + "a\nend 2\n"},
  };
  // Every case must fail; none of them may decode to a partial manifest.
  for (const Case& c : cases) EXPECT_FALSE(DecodeManifest(c.text).ok()) << c.what;
}

TEST(Manifest, WrittenAndReadBackFromABackupFolder) {
  TempDir dir;
  // A folder without a manifest is not an error but an empty optional.
  Result<std::optional<Manifest>> none = ReadManifest(dir.path());
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(none->has_value());  // a backup from before manifests

  Manifest m = of({entry("world/level.dat", 3, 10, 20, kAbc)});
  ASSERT_TRUE(WriteManifest(dir.path(), m).ok());
  Result<std::optional<Manifest>> back = ReadManifest(dir.path());
  ASSERT_TRUE(back.ok() && back->has_value());
  EXPECT_EQ(**back, m);

  // A file holding only the header is reported as an error, not treated as a missing manifest.
  WriteText(dir / kManifestName, "hestrel-manifest 1\n");  // cut short: damaged, not absent
  EXPECT_FALSE(ReadManifest(dir.path()).ok());

  // A file whose name it would read back as damaged fails the backup now.
  Status s = WriteManifest(dir.path(), of({entry("world/a\x1b[2Jb", 3, 10, 20, kAbc)}));
  // The ESC byte in the name is shown as the text \x1b in the error message.
  EXPECT_EQ(s.message(), "文件名含有控制字符，无法备份: world/a\\x1b[2Jb");
}

TEST(Manifest, HashesFilesWithSha256) {
  TempDir dir;
  WriteText(dir / "abc", "abc");
  WriteText(dir / "empty", "");
  EXPECT_EQ(hashOf(dir / "abc"), kAbc);
  EXPECT_EQ(hashOf(dir / "empty"), kEmpty);
  EXPECT_FALSE(HashFile(dir / "missing").ok());
}

TEST(VerifyTree, NamesFilesMissingExtraOrDifferent) {
  // Times are zero here while the files written below get real times, yet the sound case reports
  // nothing, so timestamps are not compared.
  Manifest m = of({entry("w/a", 3, 0, 0, kAbc), entry("w/b", 3, 0, 0, kAbc), entry("w/c", 0, 0, 0, kEmpty)});
  struct Case {
    const char* what;
    std::function<void(const TempDir&)> damage;
    std::vector<std::string> problems;  // as the operator reads them
  } cases[] = {
      {"sound", [](const TempDir&) {}, {}},
      {"one byte flipped", [](const TempDir& d) { WriteText(d / "w/b", "abd"); }, {"文件内容与清单不符 w/b"}},
      {"longer", [](const TempDir& d) { WriteText(d / "w/a", "abcd"); }, {"文件内容与清单不符 w/a"}},
      {"missing", [](const TempDir& d) { std::filesystem::remove(d / "w/c"); }, {"缺少文件 w/c"}},
      {"extra", [](const TempDir& d) { WriteText(d / "w/region/new", "x"); }, {"多出文件 w/region/new"}},
      // What a backup holds never writes control sequences to the terminal.
      {"extra with control characters",
       [](const TempDir& d) { WriteText(d / "w/\x1b]0;x\x07\n", "x"); },
       {"多出文件 w/\\x1b]0;x\\x07\\x0a"}},
      {"a link in a file's place",
       [](const TempDir& d) {
         std::filesystem::remove(d / "w/a");
         // The link points at w/b, whose content matches w/a's hash, yet it is still reported as
         // different, so links are not followed.
         MakeLink("b", d / "w/a");
       },
       {"文件内容与清单不符 w/a"}},
      {"several, by path",
       [](const TempDir& d) {
         std::filesystem::remove(d / "w/c");
         WriteText(d / "w/a", "xyz");
         WriteText(d / "v", "");
       },
       {"多出文件 v", "文件内容与清单不符 w/a", "缺少文件 w/c"}},
  };
  for (const Case& c : cases) {
    TempDir d;
    WriteText(d / "w/a", "abc");
    WriteText(d / "w/b", "abc");
    WriteText(d / "w/c", "");
    // The manifest file written into the checked tree is expected never to appear as an extra
    // file.
    ASSERT_TRUE(WriteManifest(d.path(), m).ok());  // never counts as extra
    c.damage(d);
    Result<VerifyReport> all = VerifyTree(d.path(), m, false);
    ASSERT_TRUE(all.ok()) << all.message();
    std::vector<std::string> got;
    for (const VerifyProblem& p : all->problems) got.push_back(DescribeProblem(p));
    EXPECT_EQ(got, c.problems) << c.what;
    // With true, VerifyTree stops at the first problem, so there is one problem when any exists
    // and none otherwise.
    Result<VerifyReport> first = VerifyTree(d.path(), m, true);
    ASSERT_TRUE(first.ok());
    EXPECT_EQ(first->problems.size(), std::min<size_t>(1, c.problems.size())) << c.what;
  }
}

}  // namespace
