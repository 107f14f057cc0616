// Backups that share unchanged files by hard links, their manifests, and
// restores that check a backup before they touch the worlds.
#include "world/incremental.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <thread>

#include "child.h"
#include "run_binary.h"
#include "tree.h"
#include "ui/world_actions.h"
#include "workspace.h"
#include "workspace/run_files.h"
#include "world/backup.h"
#include "world/check_record.h"
#include "world/manifest.h"
#include "world/restore.h"

namespace {

std::string hashOf(const std::string& path) {
  Result<std::string> h = HashFile(path);
  return h.ok() ? *h : h.message();
}

using testing_support::ForkResult;
using testing_support::ReadText;
using testing_support::RunInChild;
using testing_support::SnapshotTree;
using testing_support::TempWorkspace;
using testing_support::Tree;
using testing_support::TreeDiff;
using testing_support::WriteText;

namespace fs = std::filesystem;

// 2025-03-01 06:05:09 UTC; later backups are a minute apart.
constexpr std::time_t kNow = 1740809109;

struct Inode {
  ino_t ino;
  nlink_t nlink;
};

Inode inodeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return {st.st_ino, st.st_nlink};
}

// Every regular file under root by relative path.
std::map<std::string, Inode> inodes(const std::string& root) {
  std::map<std::string, Inode> out;
  for (const auto& e : fs::recursive_directory_iterator(root))
    if (e.is_regular_file() && !e.is_symlink())
      out[fs::relative(e.path(), root).string()] = inodeOf(e.path());
  return out;
}

// One byte of the file changed in place and its times put back: damage
// that size and modification time cannot show.
void flipByteKeepingTime(const std::string& path, off_t at) {
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0) << path;
  int fd = ::open(path.c_str(), O_RDWR);
  ASSERT_GE(fd, 0) << path;
  char c = 0;
  ASSERT_EQ(::pread(fd, &c, 1, at), 1);
  c ^= 0x20;
  ASSERT_EQ(::pwrite(fd, &c, 1, at), 1);
  ::close(fd);
  struct timespec t[2] = {st.st_atim, st.st_mtim};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), t, 0), 0) << path;
}

void setMtime(const std::string& path, std::time_t sec) {
  struct timespec t[2] = {{sec, 0}, {sec, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), t, 0), 0) << path;
}

// Local time is UTC while it lives, so that backup names are known.
struct ScopedTz {
  testing_support::ScopedEnv tz{"TZ", "UTC0"};
  ScopedTz() { tzset(); }
  ~ScopedTz() { tzset(); }
};

// A workspace with a world of a few region files, a nether and server.properties.
class Incremental : public ::testing::Test {
 protected:
  Incremental() {
    for (int i = 0; i < 4; ++i)
      WriteText(servers_ + "/world/region/r." + std::to_string(i) + ".0.mca", region(i, 'a'));
    WriteText(servers_ + "/world/level.dat", "level");
    WriteText(servers_ + "/world_nether/DIM-1/region/r.0.0.mca", region(9, 'n'));
    WriteText(servers_ + "/server.properties", "level-name=world\n");
    // Files written within one clock tick share their time stamp; give every
    // file its own, older one, as files of a world that has run a while.
    std::time_t t = kNow - 3600;
    for (const auto& [rel, ino] : inodes(servers_)) setMtime(servers_ + "/" + rel, t++);
  }

  static std::string region(int i, char fill) {
    return std::string(40000 + i * 4096, fill) + std::to_string(i);
  }

  // A backup at kNow + minutes·60; the name of the backup folder. Its
  // notes go to *notes when given.
  std::string backUp(int minutes, std::vector<std::string>* notes = nullptr) {
    ScopedTz tz;
    // The notes' text, as told to a reporter.
    struct Notes : Reporter {
      std::vector<std::string>* out;
      explicit Notes(std::vector<std::string>* o) : out(o) {}
      void Note(std::string_view text) override {
        if (out) out->push_back(std::string(text.substr(text.starts_with("注意: ") ? strlen("注意: ") : 0)));
      }
    } reporter(notes);
    Result<std::string> made =
        backupWorlds(config_, worldDirs(config_), kNow + minutes * 60, {.reporter = &reporter});
    EXPECT_TRUE(made.ok()) << made.message();
    return made.ok() ? *made : "";
  }
  std::string newest() {
    std::string last;
    if (fs::exists(backups_))
      for (const auto& e : fs::directory_iterator(backups_))
        last = std::max(last, e.path().filename().string());
    return last;
  }

  ForkResult restore(const std::string& input) {
    return RunInChild([&] { restoreAction(config_, {.running = [] { return false; }, .now = {}}); }, input);
  }

  // No file of the servers folder is a file of a backup.
  void expectNothingShared() {
    std::set<ino_t> backup_inodes;
    for (const auto& [rel, ino] : inodes(backups_)) backup_inodes.insert(ino.ino);
    for (const auto& [rel, ino] : inodes(servers_)) {
      EXPECT_EQ(ino.nlink, 1u) << rel;
      EXPECT_EQ(backup_inodes.count(ino.ino), 0u) << rel;
    }
  }

  void expectVerifies(const std::string& name) {
    Result<std::optional<Manifest>> m = ReadManifest(backups_ + "/" + name);
    ASSERT_TRUE(m.ok() && m->has_value()) << name;
    Result<VerifyReport> r = VerifyTree(backups_ + "/" + name, **m, false);
    ASSERT_TRUE(r.ok()) << r.message();
    EXPECT_TRUE(r->problems.empty()) << name << ": " << DescribeProblem(r->problems.front());
    EXPECT_EQ(r->files, (*m)->size());
  }

  TempWorkspace ws_;
  Config config_;
  std::string servers_ = ws_ / "servers";
  std::string backups_ = ws_ / "backups";
  std::string records_ = RunFilesOf(ws_.path()).dir;
};

TEST_F(Incremental, FirstBackupCopiesEverythingKeepsTimesAndWritesTheManifest) {
  std::string name = backUp(0);
  std::string dir = backups_ + "/" + name;
  Tree want = SnapshotTree(servers_);
  Tree got = SnapshotTree(dir);
  EXPECT_EQ(got.erase(kManifestName), 1u);
  EXPECT_EQ(TreeDiff(want, got), "");
  Result<std::optional<Manifest>> m = ReadManifest(dir);
  ASSERT_TRUE(m.ok() && m->has_value()) << m.message();
  EXPECT_EQ((*m)->size(), 7u);  // 4 regions, level.dat, the nether's region, server.properties
  for (const auto& [rel, e] : **m) {
    struct stat world {
    }, copy{};
    ASSERT_EQ(::stat((servers_ + "/" + rel).c_str(), &world), 0) << rel;
    ASSERT_EQ(::stat((dir + "/" + rel).c_str(), &copy), 0) << rel;
    EXPECT_EQ(copy.st_mtim.tv_sec, world.st_mtim.tv_sec) << rel;
    EXPECT_EQ(copy.st_mtim.tv_nsec, world.st_mtim.tv_nsec) << rel;
    EXPECT_EQ(e.mtime_sec, world.st_mtim.tv_sec) << rel;
    EXPECT_EQ(e.size, static_cast<uint64_t>(world.st_size)) << rel;
    EXPECT_EQ(e.sha256, hashOf(servers_ + "/" + rel)) << rel;
  }
  expectVerifies(name);
  expectNothingShared();
}

TEST_F(Incremental, UnchangedFilesAreLinkedToTheNewestBackupChangedOnesCopied) {
  std::string first = backUp(0);
  const std::string r = "world/region/r.";
  struct Case {
    std::string rel;
    std::function<void(const std::string& path)> change;
    bool linked;
  } cases[] = {
      {r + "0.0.mca", [](const std::string&) {}, true},
      {"world_nether/DIM-1/region/r.0.0.mca", [](const std::string&) {}, true},
      {"server.properties", [](const std::string&) {}, true},
      // Same size, new content, new time: what a played region looks like.
      {r + "1.0.mca", [](const std::string& p) { WriteText(p, region(1, 'b')); }, false},
      // Same content rewritten: only the time differs.
      {r + "2.0.mca", [](const std::string& p) { setMtime(p, kNow); }, false},
      // Grown, with the old time put back: the size alone tells.
      {r + "3.0.mca",
       [](const std::string& p) {
         struct stat st {};
         ::stat(p.c_str(), &st);
         WriteText(p, region(3, 'a') + "more");
         setMtime(p, st.st_mtim.tv_sec);
       },
       false},
      // Permission bits changed: a link would carry the old ones.
      {"world/level.dat",
       [](const std::string& p) { fs::permissions(p, fs::perms::owner_read | fs::perms::owner_write); },
       false},
  };
  for (const Case& c : cases) c.change(servers_ + "/" + c.rel);
  WriteText(servers_ + "/world/region/r.9.9.mca", "new region");

  std::string second = backUp(1);
  Result<std::optional<Manifest>> m1 = ReadManifest(backups_ + "/" + first);
  Result<std::optional<Manifest>> m2 = ReadManifest(backups_ + "/" + second);
  ASSERT_TRUE(m1.ok() && m2.ok() && m1->has_value() && m2->has_value());
  for (const Case& c : cases) {
    Inode a = inodeOf(backups_ + "/" + first + "/" + c.rel),
          b = inodeOf(backups_ + "/" + second + "/" + c.rel);
    EXPECT_EQ(a.ino == b.ino, c.linked) << c.rel;
    EXPECT_EQ(b.nlink, c.linked ? 2u : 1u) << c.rel;
    EXPECT_EQ((**m2).at(c.rel).sha256, hashOf(servers_ + "/" + c.rel)) << c.rel;
  }
  EXPECT_EQ(inodeOf(backups_ + "/" + second + "/world/region/r.9.9.mca").nlink, 1u);
  EXPECT_EQ((**m2).size(), (**m1).size() + 1);
  Tree got = SnapshotTree(backups_ + "/" + second);
  got.erase(kManifestName);
  EXPECT_EQ(TreeDiff(SnapshotTree(servers_), got), "");
  expectVerifies(first);
  expectVerifies(second);
  expectNothingShared();
}

TEST_F(Incremental, ALinkedFileTakesItsHashFromThePreviousManifest) {
  std::string first = backUp(0);
  // A hash only the previous manifest knows: had the file been read again,
  // the new manifest would hold its real one.
  const std::string fake(64, 'f');
  Manifest m = **ReadManifest(backups_ + "/" + first);
  m.at("world/level.dat").sha256 = fake;
  ASSERT_TRUE(WriteManifest(backups_ + "/" + first, m).ok());
  std::string second = backUp(1);
  EXPECT_EQ((**ReadManifest(backups_ + "/" + second)).at("world/level.dat").sha256, fake);
}

TEST_F(Incremental, ComparesWithTheNewestBackupThatHasAManifest) {
  std::string first = backUp(0);
  std::string second = backUp(1);
  // The newest (by its time stamp, -10 after -9) made before manifests existed.
  WriteText(backups_ + "/world-20250301-060709-9/world/level.dat", "old");
  fs::create_directories(backups_ + "/world-20250301-060709-10/world");
  // A folder of another world, and a leftover of a cut backup, are never used.
  fs::create_directories(backups_ + "/world_nether-20991231-235959");
  WriteText(backups_ + "/world_nether-20991231-235959/" + kManifestName, EncodeManifest({}));
  std::optional<PreviousBackup> prev = FindPreviousBackup(backups_, "world");
  ASSERT_TRUE(prev.has_value());
  EXPECT_EQ(prev->dir, backups_ + "/" + second);
  WriteText(backups_ + "/world-20250301-060709-10/" + kManifestName, EncodeManifest({}));
  prev = FindPreviousBackup(backups_, "world");
  ASSERT_TRUE(prev.has_value());
  EXPECT_EQ(prev->dir, backups_ + "/world-20250301-060709-10");
  EXPECT_FALSE(FindPreviousBackup(ws_ / "nothing", "world").has_value());
}

// The program under strace, its link calls failing as on another file
// system or at the link count limit: every file is copied instead, quietly.
TEST_F(Incremental, WhereNoLinkCanBeMadeTheFileIsCopied) {
  std::string first = backUp(0);
  for (const char* err : {"EXDEV", "EMLINK", "EPERM"}) {
    testing_support::RunOptions options;
    options.env = {{"HESTREL_HOME", ws_.path()}, {"ASAN_OPTIONS", "detect_leaks=0"}};
    std::string before = newest();
    testing_support::RunResult r = testing_support::RunProgram(
        {"strace", "-f", "-o", "/dev/null", "-e", "trace=link,linkat", "-e",
         std::string("inject=link,linkat:error=") + err, testing_support::HestrelBinary(), "backup"},
        options);
    ASSERT_EQ(r.status, 0) << err << r.out << r.err;
    EXPECT_EQ(r.err, "") << err;
    std::string made = newest();
    ASSERT_NE(made, before) << err;
    EXPECT_EQ(r.out, made + "\n") << err;
    for (const auto& [rel, ino] : inodes(backups_ + "/" + made))
      EXPECT_EQ(ino.nlink, 1u) << err << " " << rel;
    Tree got = SnapshotTree(backups_ + "/" + made);
    got.erase(kManifestName);
    EXPECT_EQ(TreeDiff(SnapshotTree(servers_), got), "") << err;
    expectVerifies(made);
  }
  expectNothingShared();
}

TEST_F(Incremental, DeletingOlderBackupsLeavesEveryNewerOneWhole) {
  std::vector<std::string> names;
  for (int i = 0; i < 4; ++i) {
    if (i > 0) WriteText(servers_ + "/world/region/r." + std::to_string(i) + ".0.mca", region(i, 'c' + i));
    names.push_back(backUp(i));
  }
  // The unchanged region is one file in all four backups.
  const std::string shared = "/world/region/r.0.0.mca";
  EXPECT_EQ(inodeOf(backups_ + "/" + names[3] + shared).nlink, 4u);
  // Keeping fewer and fewer: the newest kept ones stay whole and verify.
  for (int64_t keep = 3; keep >= 1; --keep) {
    Tree last = SnapshotTree(backups_ + "/" + names[3]);
    Result<std::vector<std::string>> gone = pruneBackups(config_, keep, names[3]);
    ASSERT_TRUE(gone.ok()) << gone.message();
    EXPECT_EQ(*gone, std::vector<std::string>{names[3 - keep]});
    for (size_t i = 4 - keep; i < names.size(); ++i) expectVerifies(names[i]);
    EXPECT_EQ(TreeDiff(last, SnapshotTree(backups_ + "/" + names[3])), "");
  }
  EXPECT_EQ(inodeOf(backups_ + "/" + names[3] + shared).nlink, 1u);
  // A newer backup deleted first leaves the older one whole as well.
  std::string fifth = backUp(10);
  EXPECT_EQ(inodeOf(backups_ + "/" + fifth + shared).nlink, 2u);
  fs::remove_all(backups_ + "/" + fifth);
  expectVerifies(names[3]);
  // Through the program: `hestrel backup --keep 1` twice, then the one kept verifies.
  testing_support::RunOptions options;
  options.env = {{"HESTREL_HOME", ws_.path()}};
  for (int i = 0; i < 2; ++i) {
    WriteText(servers_ + "/world/region/r.1.0.mca", region(1, 'p' + i));
    testing_support::RunResult r = testing_support::RunHestrel({"backup", "--keep", "1"}, options);
    ASSERT_EQ(r.status, 0) << r.out << r.err;
  }
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(backups_)) left.push_back(e.path().filename());
  ASSERT_EQ(left.size(), 1u);
  testing_support::RunResult r = testing_support::RunHestrel({"backup", "--verify", left[0]}, options);
  EXPECT_EQ(r.status, 0) << r.out << r.err;
}

// The backups folder on a small file system with room for one copy of the
// world and a little more: the second backup needs room only for what
// changed. The file system is mounted in a child with a mount namespace of
// its own, so that it goes away with the child whatever happens.
TEST_F(Incremental, TheFreeSpaceCheckCountsOnlyWhatIsCopied) {
  fs::create_directories(backups_);
  // About 700 KiB of regions: one copy fits in 1 MiB, two do not.
  for (int i = 0; i < 4; ++i)
    WriteText(servers_ + "/world/region/r." + std::to_string(i) + ".0.mca", std::string(170000, 'a' + i));
  ForkResult r = RunInChild([&] {
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount("tmpfs", backups_.c_str(), "tmpfs", 0, "size=1m") != 0) {
      std::printf("no tmpfs\n");
      return;
    }
    ScopedTz tz;
    auto backUpAt = [&](int minutes) {
      Result<std::string> made =
          backupWorlds(config_, worldDirs(config_), kNow + minutes * 60);
      return made.ok() ? *made : "failed: " + made.message();
    };
    std::string first = backUpAt(0);
    WriteText(servers_ + "/world/level.dat", "played");
    std::string second = backUpAt(1);
    Result<VerifyReport> v =
        VerifyTree(backups_ + "/" + second, **ReadManifest(backups_ + "/" + second), false);
    std::printf("%s\n%s\nshared %d, problems %d\n", first.c_str(), second.c_str(),
                static_cast<int>(inodeOf(backups_ + "/" + second + "/world/region/r.0.0.mca").nlink),
                v.ok() ? static_cast<int>(v->problems.size()) : -1);
    // A world that changed everywhere still does not fit, and is refused.
    for (int i = 0; i < 4; ++i)
      WriteText(servers_ + "/world/region/r." + std::to_string(i) + ".0.mca", std::string(170000, 'k' + i));
    std::printf("%s\n", backUpAt(2).c_str());
    std::fflush(stdout);
  });
  if (r.out == "no tmpfs\n") GTEST_SKIP() << "cannot mount a tmpfs";
  // The third needs room for the four regions only (0.6 MB), not the world.
  EXPECT_EQ(r.out.rfind("world-20250301-060509\nworld-20250301-060609\nshared 2, problems 0\n"
                        "failed: 空间不足: 备份需要 0.6 MB，",
                        0),
            0u)
      << r.out;
}

// Restore checks the copy it staged before it touches anything.
TEST_F(Incremental, RestoreRefusesADamagedBackupAndLeavesTheWorldAsItWas) {
  const std::string region0 = "world/region/r.0.0.mca";
  struct Case {
    const char* what;
    std::function<void(const std::string& dir)> damage;
    std::string named;
  } cases[] = {
      {"one byte flipped",
       [&](const std::string& dir) {
         std::string path = dir + "/" + region0;
         std::string data = testing_support::ReadText(path).value();
         data[1234] ^= 0x01;
         struct stat st {};
         ::stat(path.c_str(), &st);
         WriteText(path, data);
         setMtime(path, st.st_mtim.tv_sec);  // as damage on disk leaves it
       },
       "文件内容与清单不符 " + region0},
      {"missing", [&](const std::string& dir) { fs::remove(dir + "/world/level.dat"); },
       "缺少文件 world/level.dat"},
      {"extra", [&](const std::string& dir) { WriteText(dir + "/world/region/r.7.7.mca", "x"); },
       "多出文件 world/region/r.7.7.mca"},
      {"manifest damaged",
       [&](const std::string& dir) { WriteText(dir + "/" + kManifestName, "hestrel-manifest 1\n"); },
       "校验清单损坏"},
  };
  int minute = 0;
  for (const Case& c : cases) {
    std::string name = backUp(minute++);
    // The world moves on, so that a restore would change it.
    WriteText(servers_ + "/world/level.dat", std::string("later ") + c.what);
    WriteText(servers_ + "/world/region/r.5.0.mca", "a new region");
    c.damage(backups_ + "/" + name);
    Tree before = SnapshotTree(servers_);
    auto world_inodes = inodes(servers_);
    ForkResult r = restore("1\nyes\n");
    EXPECT_NE(r.out.find("  恢复失败: "), std::string::npos) << c.what << r.out;
    EXPECT_NE(r.out.find(c.named), std::string::npos) << c.what << r.out;
    EXPECT_EQ(r.out.find("恢复完成"), std::string::npos) << c.what;
    EXPECT_EQ(TreeDiff(before, SnapshotTree(servers_)), "") << c.what;
    auto after = inodes(servers_);
    for (const auto& [rel, ino] : world_inodes) EXPECT_EQ(after[rel].ino, ino.ino) << c.what << rel;
    EXPECT_FALSE(fs::exists(servers_ + "/" + kRestoreStaging)) << c.what;
    fs::remove_all(backups_ + "/" + name);
  }
}

TEST_F(Incremental, ASoundBackupRestoresAsCopiesAndOldOnesWithoutAManifestToo) {
  std::string first = backUp(0);
  WriteText(servers_ + "/world/region/r.1.0.mca", region(1, 'z'));
  std::string second = backUp(1);  // shares most files with the first
  // One made before manifests existed.
  std::string old = "world-20240101-000000";
  fs::copy(backups_ + "/" + first, backups_ + "/" + old, fs::copy_options::recursive);
  fs::remove(backups_ + "/" + old + "/" + kManifestName);
  WriteText(backups_ + "/" + old + "/world/level.dat", "old level");

  ForkResult r = restore("\n");
  EXPECT_NE(
      r.out.find("    1) " + second + "  [可校验]\n    2) " + first + "  [可校验]\n    3) " + old + "\n"),
      std::string::npos)
      << r.out;

  Tree want = SnapshotTree(backups_ + "/" + first);
  want.erase(kManifestName);
  r = restore("2\nyes\n");
  EXPECT_NE(r.out.find("  恢复完成。\n"), std::string::npos) << r.out;
  EXPECT_EQ(TreeDiff(want, SnapshotTree(servers_)), "");
  expectNothingShared();

  r = restore("3\nyes\n");
  EXPECT_NE(r.out.find("  恢复完成。\n"), std::string::npos) << r.out;
  EXPECT_EQ(testing_support::ReadText(servers_ + "/world/level.dat"), "old level");
  expectNothingShared();
  // The next backup after a restore is whole and sound.
  expectVerifies(backUp(2));
  expectNothingShared();
}

// Damage in the newest backup that the quick check cannot see (a byte
// flipped, its time put back), or can (a file gone, cut short with its time
// put back): the next backup copies those files from the world instead of
// linking them, verifies, and the damaged backup is reported once.
TEST_F(Incremental, ADamagedFileInTheNewestBackupIsCopiedFromTheWorldAndReported) {
  std::string first = backUp(0);
  std::string dir = backups_ + "/" + first;
  struct Case {
    std::string rel;
    std::function<void(const std::string& path)> damage;
    std::string problem;  // "" for a sound file, linked
  } cases[] = {
      {"world/region/r.0.0.mca", [](const std::string& p) { flipByteKeepingTime(p, 20000); },
       "文件内容与清单不符 world/region/r.0.0.mca"},
      {"world_nether/DIM-1/region/r.0.0.mca", [](const std::string& p) { flipByteKeepingTime(p, 0); },
       "文件内容与清单不符 world_nether/DIM-1/region/r.0.0.mca"},
      {"world/level.dat", [](const std::string& p) { fs::remove(p); }, "缺少文件 world/level.dat"},
      {"server.properties",
       [](const std::string& p) {
         struct stat st {};
         ::stat(p.c_str(), &st);
         fs::resize_file(p, 3);
         struct timespec t[2] = {st.st_atim, st.st_mtim};
         ::utimensat(AT_FDCWD, p.c_str(), t, 0);
       },
       "文件内容与清单不符 server.properties"},
      {"world/region/r.1.0.mca", [](const std::string&) {}, ""},
  };
  for (const Case& c : cases) c.damage(dir + "/" + c.rel);

  std::vector<std::string> notes;
  std::string second = backUp(1, &notes);
  std::vector<std::string> want;
  for (const Case& c : cases) {
    Inode a{}, b = inodeOf(backups_ + "/" + second + "/" + c.rel);
    if (fs::exists(dir + "/" + c.rel)) a = inodeOf(dir + "/" + c.rel);
    EXPECT_EQ(a.ino == b.ino, c.problem.empty()) << c.rel;
    EXPECT_EQ(ReadText(backups_ + "/" + second + "/" + c.rel), ReadText(servers_ + "/" + c.rel)) << c.rel;
    if (!c.problem.empty())
      want.push_back("旧备份 " + first + " 已损坏: " + c.problem + "，本次改从世界复制该文件");
  }
  std::sort(want.begin(), want.end());
  std::sort(notes.begin(), notes.end());
  EXPECT_EQ(notes, want);
  expectVerifies(second);
  std::string log = ReadText(config_.PanelLog()).value_or("");
  for (const Case& c : cases) {
    if (c.problem.empty()) continue;
    EXPECT_NE(log.find("DAMAGE " + first + ": " + c.problem + "\n"), std::string::npos) << log;
  }

  // The new backup is sound: the next one has nothing to report.
  notes.clear();
  std::string third = backUp(2, &notes);
  EXPECT_EQ(notes, std::vector<std::string>{});
  expectVerifies(third);
}

// What a new backup reads of the previous one: nothing while the check
// record vouches for its files; a file whose inode changed since (here its
// bits set again, which moves its ctime) is read once, found sound and
// linked; with no record for the backup every file is read.
TEST_F(Incremental, OnlyFilesChangedSinceTheyWereCheckedAreReadAgain) {
  auto copyOnce = [&](const std::string& into) {
    IncrementalCopy copy(FindPreviousBackup(backups_, "world", records_));
    EXPECT_TRUE(copy.CopyDir(servers_ + "/world", ws_ / (into + "/world"), "world").ok());
    EXPECT_TRUE(copy.Finish().ok());
    EXPECT_EQ(copy.damaged().size(), 0u);
    EXPECT_EQ(copy.linked(), 5u);  // 4 regions, level.dat
    return copy.reread();
  };
  std::string first = backUp(0);
  EXPECT_EQ(copyOnce("a"), 0u);
  // Those links moved the ctimes of the first backup's files: the second
  // backup reads them all (and finds them sound).
  std::string second = backUp(1);
  fs::permissions(backups_ + "/" + second + "/world/level.dat",
                  fs::perms::owner_read | fs::perms::owner_write);
  fs::permissions(backups_ + "/" + second + "/world/level.dat",
                  fs::status(servers_ + "/world/level.dat").permissions());
  EXPECT_EQ(copyOnce("c"), 1u);
  backUp(2);
  fs::remove(CheckRecordPath(records_, "world"));
  EXPECT_EQ(copyOnce("d"), 5u);
}

// Deleting older backups removes names of files the newest shares, which
// moves their ctimes: the record follows, and nothing is read again.
TEST_F(Incremental, TheCheckRecordOutlivesDeletingOlderBackups) {
  std::string newest;
  for (int i = 0; i < 3; ++i) newest = backUp(i);
  Result<std::vector<std::string>> gone = pruneBackups(config_, 1, newest);
  ASSERT_TRUE(gone.ok()) << gone.message();
  EXPECT_EQ(gone->size(), 2u);
  IncrementalCopy copy(FindPreviousBackup(backups_, "world", records_));
  ASSERT_TRUE(copy.CopyDir(servers_ + "/world", ws_ / "next/world", "world").ok());
  ASSERT_TRUE(copy.Finish().ok());
  EXPECT_EQ(copy.linked(), 5u);
  EXPECT_EQ(copy.reread(), 0u);
}

// The operator's view: `hestrel backup` after a byte of the newest backup
// was flipped with its time kept says so, succeeds, and its backup verifies.
TEST_F(Incremental, TheBackupCommandReportsADamagedOlderBackupAndMakesASoundOne) {
  testing_support::RunOptions options;
  options.env = {{"HESTREL_HOME", ws_.path()}};
  testing_support::RunResult r = testing_support::RunHestrel({"backup"}, options);
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  std::string first = newest();
  flipByteKeepingTime(backups_ + "/" + first + "/world/region/r.2.0.mca", 4096);
  // A second later, so that the new backup gets a name of its own.
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  r = testing_support::RunHestrel({"backup"}, options);
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  std::string second = newest();
  ASSERT_NE(second, first);
  EXPECT_EQ(r.out, second + "\n");
  EXPECT_EQ(r.err, "注意: 旧备份 " + first +
                       " 已损坏: 文件内容与清单不符 world/region/r.2.0.mca，本次改从世界复制该文件\n");
  r = testing_support::RunHestrel({"backup", "--verify", second}, options);
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  r = testing_support::RunHestrel({"backup", "--verify", first}, options);
  EXPECT_EQ(r.status, 1) << r.out << r.err;
}

TEST_F(Incremental, VerifyCommandExitsZeroForASoundBackupOneForAnyOther) {
  std::string name = backUp(0);
  std::string old = "world-20240101-000000";
  fs::create_directories(backups_ + "/" + old + "/world");
  auto verify = [&](const std::string& which) {
    testing_support::RunOptions options;
    options.env = {{"HESTREL_HOME", ws_.path()}};
    return testing_support::RunHestrel({"backup", "--verify", which}, options);
  };
  testing_support::RunResult r = verify(name);
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("  备份 " + name + " 完好: 7 个文件"), std::string::npos) << r.out;

  WriteText(backups_ + "/" + name + "/world/region/r.2.0.mca", region(2, 'x'));
  fs::remove(backups_ + "/" + name + "/server.properties");
  r = verify(name);
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.out.find("  备份 " + name +
                       " 已损坏，2 个文件有问题:\n    缺少文件 server.properties\n"
                       "    文件内容与清单不符 world/region/r.2.0.mca\n"),
            std::string::npos)
      << r.out;

  struct Case {
    std::string name, says;
  } cases[] = {
      {old, "没有校验清单"},
      {"world-29990101-000000", "没有这个备份: world-29990101-000000"},
      {"../servers", "没有这个备份"},
  };
  // As every subcommand's errors: on standard error, nothing else printed.
  for (const Case& c : cases) {
    r = verify(c.name);
    EXPECT_EQ(r.status, 1) << c.name;
    EXPECT_EQ(r.out, "") << c.name;
    EXPECT_EQ(r.err.rfind("错误: ", 0), 0u) << c.name << r.err;
    EXPECT_NE(r.err.find(c.says), std::string::npos) << c.name << r.err;
  }
}

}  // namespace
