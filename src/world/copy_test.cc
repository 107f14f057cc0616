/*
 * Tests copyDir, copyFile, listDir and CopyProgress against real temporary folders. copyDir is
 * checked for byte-for-byte content, with links copied as their target's content. It is also
 * checked for keeping permission bits exactly (also over wider existing files), following a link
 * only at the top, and stopping at the first bad entry in byte order. copyFile is checked for
 * replacing longer files, making parents, refusing non-files and destination links, and falling
 * back to read and write. CopyProgress runs against a hand-advanced clock.
 */
#include "world/copy.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <cstdio>
#include <random>

#include "child.h"
#include "recording_reporter.h"
#include "tree.h"
#include "workspace.h"

namespace {

using testing_support::MakeFifo;
using testing_support::MakeLink;
using testing_support::ReadText;
using testing_support::SnapshotTree;
using testing_support::TempDir;
using testing_support::TreeDiff;
using testing_support::WriteText;

// The same seed always gives the same bytes, so a failure repeats. Each byte keeps the low 8 bits
// of one mt19937 draw.
std::string randomBytes(size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>(gen());
  return s;
}

// lstat reports a link itself rather than its target, which lets tests see that a copied link
// became a regular file.
mode_t modeOf(const std::string& path) {
  struct stat st;
  EXPECT_EQ(lstat(path.c_str(), &st), 0) << path;
  return st.st_mode;
}

// A small world: nested and empty folders, a link to a file, binary and large content.
void buildWorld(const std::string& root) {
  WriteText(root + "/level.dat", randomBytes(3000, 1));
  // 8 MiB plus 12345 bytes is not a multiple of any power-of-two buffer, so the last piece is
  // partial.
  WriteText(root + "/region/r.0.0.mca", randomBytes((8 << 20) + 12345, 2));
  WriteText(root + "/region/r.-1.0.mca", std::string(4096, '\0'));
  // An empty file, for which the copy loop meets end of file at once.
  WriteText(root + "/data/raids.dat", "");
  WriteText(root + "/playerdata/a/b/c/deep.dat", "deep\n");
  std::filesystem::create_directories(root + "/empty/inner-empty");
  // The relative target resolves from data/ to the top-level level.dat.
  MakeLink("../level.dat", root + "/data/level-link.dat");
  WriteText(root + "/名字 with space.txt", "utf-8 名字\n");
  // Owner-only bits that the copy must keep, not widen.
  chmod((root + "/level.dat").c_str(), 0600);
}

TEST(CopyDir, CopiesTheTreeByteForByteWithLinksAsContent) {
  TempDir dir;
  buildWorld(dir / "src");
  ASSERT_TRUE(copyDir(dir / "src", dir / "dst").ok());

  // The source is snapshotted with links followed, since copyDir writes a link's target content as
  // a plain file.
  auto want = SnapshotTree(dir / "src", /*follow_links=*/true);
  auto got = SnapshotTree(dir / "dst");
  EXPECT_EQ(TreeDiff(want, got), "");
  EXPECT_EQ(got["data/level-link.dat"], "file:" + *ReadText(dir / "src/level.dat"));
  // The permission bits travel with the content, never wider.
  EXPECT_EQ(modeOf(dir / "dst/level.dat") & 07777, 0600u);
  // inner-empty got its mode under the test's umask, so the copy must match whatever the source
  // got.
  EXPECT_EQ(modeOf(dir / "dst/empty/inner-empty") & 07777, modeOf(dir / "src/empty/inner-empty") & 07777);
  EXPECT_TRUE(S_ISREG(modeOf(dir / "dst/data/level-link.dat")));
}

TEST(CopyDir, EmptyFolderAndExistingDestination) {
  TempDir dir;
  std::filesystem::create_directories(dir / "empty");
  // Three missing parent levels are made before the empty folder itself.
  ASSERT_TRUE(copyDir(dir / "empty", dir / "new/deeper/copy").ok());
  EXPECT_TRUE(S_ISDIR(modeOf(dir / "new/deeper/copy")));
  EXPECT_TRUE(SnapshotTree(dir / "new/deeper/copy").empty());

  // Copying onto an existing folder keeps what only the destination has and
  // overwrites what both have.
  WriteText(dir / "src/a.txt", "new a");
  WriteText(dir / "dst/a.txt", "old a, and longer than the new one");
  WriteText(dir / "dst/only.txt", "kept");
  // copyDir does not empty the destination: files it copies are truncated and rewritten, and
  // others stay.
  ASSERT_TRUE(copyDir(dir / "src", dir / "dst").ok());
  EXPECT_EQ(*ReadText(dir / "dst/a.txt"), "new a");
  EXPECT_EQ(*ReadText(dir / "dst/only.txt"), "kept");
}

TEST(CopyDir, KeepsEveryPermissionBitAndNeverWidens) {
  // The umask would widen nothing but narrows the defaults; a copy must show
  // each source's own bits, also onto an existing, wider destination.
  TempDir dir;
  struct Case {
    const char* path;
    bool dir;
    mode_t mode;
  } cases[] = {
      {"server.properties", false, 0600}, {"group.dat", false, 0640}, {"start.sh", false, 0750},
      {"open.txt", false, 0666},          {"private", true, 0700},    {"private/inner", true, 0750},
      {"readonly", true, 0555},
  };
  for (const Case& c : cases) {
    if (c.dir) {
      std::filesystem::create_directories(dir / ("src/" + std::string(c.path)));
      WriteText(dir / ("src/" + std::string(c.path) + "/f"), "f");
    } else {
      WriteText(dir / ("src/" + std::string(c.path)), "x");
      WriteText(dir / ("dst/" + std::string(c.path)), "old");  // an existing copy with the default mode
      // 0666 is wider than most source modes, so only the copy's fchmod can bring each file down
      // to its source's bits.
      chmod((dir / ("dst/" + std::string(c.path))).c_str(), 0666);
    }
  }
  // Deepest entries come first, before a parent loses bits needed to reach them.
  for (auto it = std::rbegin(cases); it != std::rend(cases); ++it)
    chmod((dir / ("src/" + std::string(it->path))).c_str(), it->mode);
  // The top folder's bits are checked too, because copyTree sets them after the walk.
  chmod((dir / "src").c_str(), 0710);
  // With umask 0, nothing narrows the created files, so any bit wider than the source would show.
  mode_t old_umask = umask(0);
  Status s = copyDir(dir / "src", dir / "dst");
  umask(old_umask);
  ASSERT_TRUE(s.ok()) << s.message();
  for (const Case& c : cases)
    EXPECT_EQ(modeOf(dir / ("dst/" + std::string(c.path))) & 07777, c.mode) << c.path;
  EXPECT_EQ(modeOf(dir / "dst") & 07777, 0710u);
  EXPECT_EQ(modeOf(dir / "dst/private/f") & 07777, 0644u);

  // A single file as well.
  ASSERT_TRUE(copyFile(dir / "src/server.properties", dir / "single/server.properties").ok());
  EXPECT_EQ(modeOf(dir / "single/server.properties") & 07777, 0600u);
  // Write permission goes back on the read-only folders so their files can be deleted afterwards.
  chmod((dir / "src/readonly").c_str(), 0755);
  chmod((dir / "dst/readonly").c_str(), 0755);
}

TEST(CopyDir, TopLinkToAFolderIsFollowed) {
  TempDir dir;
  WriteText(dir / "elsewhere/world/level.dat", "lvl");
  // The link is the folder handed to copyDir, so copyTree's stat follows it.
  MakeLink(dir / "elsewhere/world", dir / "servers/world");
  ASSERT_TRUE(copyDir(dir / "servers/world", dir / "backup/world").ok());
  EXPECT_EQ(*ReadText(dir / "backup/world/level.dat"), "lvl");
}

TEST(CopyDir, StopsAtTheFirstBadEntryInByteOrder) {
  // Byte order puts "B" before "a"; the walk copies "A", fails at "B" and
  // never reaches "a" or "c".
  struct Case {
    const char* what;
    void (*make)(const std::string& path);
  } cases[] = {
      {"dangling link", [](const std::string& p) { MakeLink("no-such-file", p); }},
      {"fifo", [](const std::string& p) { MakeFifo(p); }},
      {"link to a folder", [](const std::string& p) { MakeLink(".", p); }},
  };
  for (const auto& c : cases) {
    TempDir dir;
    WriteText(dir / "src/A", "first");
    // B sorts between A and a by byte value.
    c.make(dir / "src/B");
    WriteText(dir / "src/a", "after");
    WriteText(dir / "src/c/d", "after");
    Status s = copyDir(dir / "src", dir / "dst");
    ASSERT_FALSE(s.ok()) << c.what;
    // The error names the bad entry's path.
    EXPECT_NE(s.message().find(dir / "src/B"), std::string::npos) << c.what << ": " << s.message();
    // Only A was copied: the walk stopped before a and the folder c.
    EXPECT_EQ(TreeDiff({{"A", "file:first"}}, SnapshotTree(dir / "dst")), "") << c.what;
  }
}

TEST(CopyDir, MissingOrUnreadableSource) {
  TempDir dir;
  EXPECT_FALSE(copyDir(dir / "nothing", dir / "dst").ok());
  // A missing source creates nothing, because the stat of src fails before any folder is made.
  EXPECT_FALSE(std::filesystem::exists(dir / "dst"));
  WriteText(dir / "src/locked/x", "x");
  // Mode 0 makes the folder unlistable, so the walk fails on reaching it.
  chmod((dir / "src/locked").c_str(), 0);
  // In a child without capabilities, so that root too is held to the bits.
  auto r = testing_support::RunInChild([&] {
    testing_support::DropCapabilities();
    Status s = copyDir(dir / "src", dir / "dst");
    // The result goes to the child's output, which comes back as r.out.
    std::printf("%s", s.ok() ? "ok" : s.message().c_str());
  });
  // The mode is restored so the folder can be removed afterwards.
  chmod((dir / "src/locked").c_str(), 0755);
  EXPECT_NE(r.out.find(dir / "src/locked"), std::string::npos) << r.out;
}

TEST(CopyFile, Cases) {
  TempDir dir;
  WriteText(dir / "short", "abc");
  // Longer than the source, so a copy that failed to truncate would leave a tail.
  WriteText(dir / "existing", "a much longer old content");
  WriteText(dir / "empty", "");
  struct Case {
    const char* src;
    const char* dst;
    std::string want;
  } cases[] = {
      {"short", "existing", "abc"},              // an existing longer file ends up exactly the source
      {"short", "missing/parents/here", "abc"},  // missing parents are made
      {"empty", "empty-copy", ""},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(copyFile(dir / c.src, dir / c.dst).ok()) << c.dst;
    EXPECT_EQ(ReadText(dir / c.dst), c.want) << c.dst;
    EXPECT_TRUE(S_ISREG(modeOf(dir / c.dst)));
  }
}

TEST(CopyFile, RefusesWhatIsNotAFileAndCreatesNothing) {
  TempDir dir;
  MakeFifo(dir / "fifo");  // would block an ordinary open for reading
  MakeLink("gone", dir / "dangling");
  std::filesystem::create_directories(dir / "folder");
  // "missing" does not exist, so the open itself fails.
  for (const char* src : {"fifo", "dangling", "folder", "missing"}) {
    Status s = copyFile(dir / src, dir / "out/copy");
    EXPECT_FALSE(s.ok()) << src;
    // openSource fails before copyFile calls MkdirAll, so "out" is never made.
    EXPECT_FALSE(std::filesystem::exists(dir / "out")) << src;
  }
}

TEST(CopyFile, NeverWritesThroughALinkAtTheDestination) {
  TempDir dir;
  WriteText(dir / "src", "new");
  WriteText(dir / "outside", "precious");
  MakeLink(dir / "outside", dir / "dst");
  // O_NOFOLLOW on the destination's open fails on the link, leaving its target untouched.
  EXPECT_FALSE(copyFile(dir / "src", dir / "dst").ok());
  EXPECT_EQ(*ReadText(dir / "outside"), "precious");
}

TEST(CopyFile, FilesTheKernelCannotCopyGoByReadAndWrite) {
  TempDir dir;
  // procfs reports a size of 0; the content is only there for read.
  ASSERT_TRUE(copyFile("/proc/self/cmdline", dir / "cmdline").ok());
  EXPECT_EQ(ReadText(dir / "cmdline"), ReadText("/proc/self/cmdline"));
  EXPECT_FALSE(ReadText(dir / "cmdline")->empty());
  // Across two different file systems, when there are two.
  struct stat a, b;
  // /dev/shm is used only when it is a separate, writable file system, where copy_file_range can
  // refuse with EXDEV.
  if (stat("/dev/shm", &a) == 0 && stat(dir.path().c_str(), &b) == 0 && a.st_dev != b.st_dev &&
      access("/dev/shm", W_OK) == 0) {
    std::string shm = "/dev/shm/hestrel-copy-" + std::to_string(getpid());
    std::string data = randomBytes(300000, 3);
    WriteText(shm, data);
    Status s = copyFile(shm, dir / "from-shm");
    // Unlinked before the assertion, so the file goes even when the copy failed.
    unlink(shm.c_str());
    ASSERT_TRUE(s.ok()) << s.message();
    EXPECT_EQ(ReadText(dir / "from-shm"), data);
  }
}

TEST(ListDir, ByteWiseAscendingWithTypes) {
  TempDir dir;
  // By byte value, digits and upper case come before "_" and lower case, and é's two UTF-8 bytes
  // above 0x7f sort last.
  for (const char* name : {"b", "B", "a", "é", "A1", "_"}) WriteText(dir / name, "");
  std::filesystem::create_directories(dir / "folder");
  // The link is listed as not a folder, since types are taken without following links.
  MakeLink("folder", dir / "link-to-folder");
  auto entries = listDir(dir.path());
  ASSERT_TRUE(entries.ok());
  std::string got;
  for (const auto& e : *entries) got += e.name + (e.dir ? "/ " : " ");
  EXPECT_EQ(got, "A1 B _ a b folder/ link-to-folder é ");
  EXPECT_FALSE(listDir(dir / "missing").ok());
}

}  // namespace

namespace {

// A copy over before half a second never shows progress and never works out
// its total; a longer one works it out once, when progress first shows.
TEST(CopyProgress, WorksOutTheTotalOnlyWhenProgressShows) {
  using namespace std::chrono_literals;
  auto t0 = CopyProgress::Clock::time_point();
  auto now = t0;
  int totals = 0;
  testing_support::RecordingReporter reporter;
  // The total callback counts its calls, and the clock returns the hand-set now.
  CopyProgress progress(
      [&] {
        ++totals;
        return uint64_t{1000};
      },
      &reporter, [&] { return now; });
  progress.add(100);
  now = t0 + 400ms;
  // At 400ms, still under the half-second delay, nothing shows and the total is never asked for.
  progress.add(100);
  EXPECT_EQ(totals, 0);
  EXPECT_EQ(reporter.progress, 0);
  now = t0 + 600ms;
  // At 600ms the delay has passed, so the first report works out the total.
  progress.add(100);
  now = t0 + 900ms;
  // 300ms after the last report exceeds the 250ms gap, so a second report shows without asking for
  // the total again.
  progress.add(100);
  EXPECT_EQ(totals, 1);
  EXPECT_EQ(reporter.progress, 2);
  // One end is reported because progress was shown; endLine also clears shown_.
  progress.endLine();
  EXPECT_EQ(reporter.ends, 1);
}

}  // namespace
