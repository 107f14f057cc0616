/*
 * Tests the offsite repository wrapper against a real restic binary, skipping when none is
 * installed. Each test builds a workspace with one world, a local repository path outside it and a
 * password file, then runs the backup helper and the offsite operations in order: Init, Push,
 * List, Pull, Check and Forget. A repository must be initialised before anything is pushed. Tests
 * check what comes back and what is left behind: the local backups, the world after a restore, the
 * panel log, and failure messages that name the cause without showing the password. The last test
 * puts the repository behind a throwaway sshd reached over sftp.
 */
#include "offsite/restic.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <csignal>
#include <fstream>
#include <thread>

#include <pwd.h>
#include <sys/wait.h>

#include "ops/restore.h"
#include "base/spawn.h"
#include "recording_reporter.h"
#include "test_server.h"
#include "tree.h"
#include "workspace.h"
#include "world/backup.h"
#include "world/manifest.h"

namespace {

using testing_support::FakeServer;
using testing_support::ReadText;
using testing_support::RecordingReporter;
using testing_support::RemoveTree;
using testing_support::SnapshotTree;
using testing_support::TempDir;
using testing_support::TempWorkspace;
using testing_support::Tree;
using testing_support::WriteText;

// Looks only in these three fixed directories, not along PATH, so a restic found only elsewhere
// makes every fixture test skip.
bool haveRestic() {
  for (const char* dir : {"/usr/bin/", "/usr/local/bin/", "/bin/"})
    if (::access((std::string(dir) + kResticProgram).c_str(), X_OK) == 0) return true;
  return false;
}

constexpr char kPassword[] = "correct horse battery staple";

// A workspace with a world, a local-path repository outside it and the password file.
class OffsiteFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    // The skip comes first, so no test touches files when the tool is absent. The password file is
    // set to 0600 because a later test shows that a looser mode makes Push refuse.
    if (!haveRestic()) GTEST_SKIP() << "restic is not installed (scripts/deps.sh --tests installs it)";
    config.LevelName = "world";
    config.OffsiteRepository = repo / "repo";
    config.OffsitePasswordFile = repo / "password";
    WriteText(config.OffsitePasswordFile, kPassword);
    ::chmod(config.OffsitePasswordFile.c_str(), 0600);
    WriteText(ws / "servers/world/level.dat", "level");
    // Not compressible, so what restic sends is the bytes that changed.
    std::string region(16 << 20, '\0');
    // A fixed seed keeps the 16 MiB region file the same on every run. Each byte is the top eight
    // bits of a 32-bit state advanced once per byte, so restic's compression and deduplication
    // find little to shrink on the first push.
    uint32_t x = 12345;
    for (char& c : region) c = static_cast<char>((x = x * 1103515245 + 12345) >> 24);
    WriteText(ws / "servers/world/region/r.0.0.mca", region);
    WriteText(ws / "servers/server.properties", "level-name=world\n");
  }

  // Uses EXPECT rather than ASSERT, so a failed backup returns "" and the test goes on; the later
  // comparisons against that name then fail.
  std::string backup(std::time_t now) {
    Result<std::string> made = backupWorlds(config, worldDirs(config), now);
    EXPECT_TRUE(made.ok()) << made.message();
    return made.ok() ? *made : "";
  }

  TempWorkspace ws;
  TempDir repo;
  Config config;
  RecordingReporter reporter{true};
};

TEST_F(OffsiteFixture, PushPullAndRestoreBringTheWorldBack) {
  Offsite offsite(config);
  Result<std::string> init = offsite.Init(reporter);
  ASSERT_TRUE(init.ok()) << init.message();
  // Init again: an existing repository is checked, not refused.
  init = offsite.Init(reporter);
  ASSERT_TRUE(init.ok()) << init.message();
  EXPECT_EQ(*init, "异地仓库已存在，密码正确。");

  // The second backup's timestamp is 3600 seconds after this one, so the two backup names differ;
  // the ASSERT_NE below relies on that.
  std::string first = backup(1765900000);
  // An empty name pushes a backup chosen by Push itself; the expectation below shows it is the one
  // just made, the only one there.
  Result<PushResult> one = offsite.Push("", reporter);
  ASSERT_TRUE(one.ok()) << one.message();
  EXPECT_EQ(one->backup, first);
  // All 16 MiB of random region data is new to the repository, so at least that much must be
  // added.
  EXPECT_GE(one->dataAdded, 16u << 20);

  // One 64 KiB stretch of the region file changes.
  std::string region = *ReadText(ws / "servers/world/region/r.0.0.mca");
  // Inverts 65536 bytes starting at the 1 MiB offset. Inverting guarantees every byte in the
  // stretch really changes.
  for (size_t k = 1 << 20; k < (1 << 20) + 65536; ++k) region[k] = static_cast<char>(~region[k]);
  WriteText(ws / "servers/world/region/r.0.0.mca", region);
  std::string second = backup(1765903600);
  ASSERT_NE(first, second);
  Result<PushResult> two = offsite.Push(second, reporter);
  ASSERT_TRUE(two.ok()) << two.message();
  // Printed rather than asserted, so a run shows how close the result came to the 12 MiB bound
  // below.
  std::printf("second push: %llu bytes added for 65536 changed (%llu read)\n",
              static_cast<unsigned long long>(two->dataAdded), static_cast<unsigned long long>(two->bytesProcessed));
  // restic's chunks are 512 KiB to 8 MiB (1 MiB on average, cut by the
  // content): a change costs the chunks around it, not the whole file.
  EXPECT_LT(two->dataAdded, 12u << 20);

  Result<std::vector<OffsiteSnapshot>> list = offsite.List();
  ASSERT_TRUE(list.ok()) << list.message();
  // Index 1 being the second push implies List returns snapshots oldest first.
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[1].backup, second);
  EXPECT_EQ((*list)[1].world, "world");

  // The machine's backups are gone; the world is changed again.
  Tree wanted = SnapshotTree(ws / "servers");
  RemoveTree(ws / "backups");
  WriteText(ws / "servers/world/level.dat", "something else");
  // Pull takes restic's short snapshot id and returns the local backup name it restored. It needs
  // "backups" to lack that backup, which the RemoveTree above ensures.
  Result<std::string> pulled = offsite.Pull((*list)[1].shortId, reporter);
  ASSERT_TRUE(pulled.ok()) << pulled.message();
  EXPECT_EQ(*pulled, second);
  Result<std::optional<Manifest>> manifest = ReadManifest(ws / ("backups/" + second));
  ASSERT_TRUE(manifest.ok() && manifest->has_value());
  // Nothing of the pull is left under a hidden name.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(ws / "backups"), {}), 1);

  FakeServer server;
  // The chooser picks the first listing, the pulled backup and the only one left.
  Result<Restored> restored = Restore(config, server, reporter, [&](const std::vector<BackupListing>& l) {
    return Result<std::optional<std::string>>(std::optional<std::string>(l.at(0).name));
  });
  ASSERT_TRUE(restored.ok()) << restored.message();
  ASSERT_EQ(*restored, Restored::kDone);
  Tree back = SnapshotTree(ws / "servers");
  EXPECT_EQ(back.at("world/level.dat"), wanted.at("world/level.dat"));
  EXPECT_EQ(back.at("world/region/r.0.0.mca"), wanted.at("world/region/r.0.0.mca"));

  // A pull of a backup still here is refused, and the local one untouched.
  EXPECT_FALSE(offsite.Pull((*list)[1].shortId, reporter).ok());

  // Forget by the tiers keeps the newest.
  Result<std::string> forgot = offsite.Forget({.last = 1}, reporter);
  ASSERT_TRUE(forgot.ok()) << forgot.message();
  list = offsite.List();
  ASSERT_TRUE(list.ok());
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ((*list)[0].backup, second);
  // The pull is expected to leave an OFFSITE-PULL line in the panel log.
  EXPECT_NE(ReadText(ws / "logs/panel.log").value_or("").find("OFFSITE-PULL"), std::string::npos);
}

TEST_F(OffsiteFixture, CheckFindsADamagedPackFile) {
  Offsite offsite(config);
  ASSERT_TRUE(offsite.Init(reporter).ok());
  backup(1765900000);
  ASSERT_TRUE(offsite.Push("", reporter).ok());
  // Both checks use the same "100%" argument, so the damaged check covers the same data as the
  // sound one.
  Result<std::string> sound = offsite.Check("100%", reporter);
  ASSERT_TRUE(sound.ok()) << sound.message();
  // The largest pack file gets one byte flipped.
  std::string biggest;
  uintmax_t size = 0;
  // Only regular files under the repository's data folder count. The largest is picked, so the
  // middle offset lands inside pack contents.
  for (const auto& e : std::filesystem::recursive_directory_iterator(config.OffsiteRepository + "/data"))
    if (e.is_regular_file() && e.file_size() > size) size = e.file_size(), biggest = e.path();
  ASSERT_FALSE(biggest.empty());
  ::chmod(biggest.c_str(), 0600);
  {
    // The mode is set to 0600 first because the stream is opened for both reading and writing. The
    // closing brace flushes the byte before Check runs.
    std::fstream f(biggest, std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(static_cast<std::streamoff>(size / 2));
    f.put('\x5a' ^ static_cast<char>(size));
  }
  Result<std::string> damaged = offsite.Check("100%", reporter);
  ASSERT_FALSE(damaged.ok());
  EXPECT_NE(damaged.message().find("异地仓库检查未通过"), std::string::npos) << damaged.message();
  // The failure message must carry restic's own words after the panel's summary.
  EXPECT_NE(damaged.message().find("(restic: "), std::string::npos) << damaged.message();
}

TEST_F(OffsiteFixture, FailuresSayWhyAndLeaveTheBackupAlone) {
  Offsite offsite(config);
  std::string name = backup(1765900000);
  // No repository there yet.
  Result<PushResult> r = offsite.Push(name, reporter);
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.message().find("仓库不存在"), std::string::npos) << r.message();
  ASSERT_TRUE(offsite.Init(reporter).ok());
  // The wrong password: said so, and never shown.
  WriteText(config.OffsitePasswordFile, "not the password");
  r = offsite.Push(name, reporter);
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.message().find("仓库密码错误"), std::string::npos) << r.message();
  EXPECT_EQ(r.message().find("not the password"), std::string::npos);
  std::string log = ReadText(ws / "logs/panel.log").value_or("");
  // A failed push logs OFFSITE-FAILED with the backup's name, and neither the wrong password nor
  // the real one appears in the log.
  EXPECT_NE(log.find("OFFSITE-FAILED " + name), std::string::npos) << log;
  EXPECT_EQ(log.find("not the password"), std::string::npos);
  EXPECT_EQ(log.find(kPassword), std::string::npos);
  // The local backup is whole.
  Result<std::optional<Manifest>> m = ReadManifest(ws / ("backups/" + name));
  ASSERT_TRUE(m.ok() && m->has_value());
  // The third argument is passed as false here, as in the prune test. The backup must still verify
  // with no problems after the failed pushes.
  Result<VerifyReport> v = VerifyTree(ws / ("backups/" + name), **m, false);
  ASSERT_TRUE(v.ok());
  EXPECT_TRUE(v->problems.empty());
  // A password file others can read is refused before restic runs.
  ::chmod(config.OffsitePasswordFile.c_str(), 0640);
  r = offsite.Push(name, reporter);
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.message().find("chmod 600"), std::string::npos) << r.message();
  // Only the file's name goes on restic's command line.
  for (const std::string& arg : offsite.CommonArgs()) EXPECT_EQ(arg.find("password\n"), std::string::npos);
  for (const std::string& arg : offsite.CommonArgs()) EXPECT_EQ(arg.find(kPassword), std::string::npos);
  // A remote that does not answer: the network is named.
  ::chmod(config.OffsitePasswordFile.c_str(), 0600);
  // Nothing is expected to listen on port 1 of the loopback address, so the connection fails and
  // the message must name the network.
  config.OffsiteRepository = "sftp://nobody@127.0.0.1:1/repo";
  r = offsite.Push(name, reporter);
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.message().find("网络不通"), std::string::npos) << r.message();
}

// An sftp server for the test: sshd on 127.0.0.1 with its own host key,
// config and the test's key, run as the test's user; restic reaches it
// through an ssh on PATH that reads the test's client config.
class SftpServer {
 public:
  // Generates both keys, writes the server and client configs plus an ssh wrapper, then starts
  // sshd. It returns early, leaving pid_ at -1, when the spawn fails, and up() then reports false.
  explicit SftpServer(const std::string& dir) : dir_(dir) {
    port_ = testing_support::FreePort();
    keygen(dir + "/hostkey");
    keygen(dir + "/userkey");
    // The user's own public key becomes the only authorised key, so the client logs in with
    // userkey and no password.
    std::filesystem::copy_file(dir + "/userkey.pub", dir + "/authorized_keys");
    WriteText(dir + "/sshd_config",
              "Port " + std::to_string(port_) + "\nListenAddress 127.0.0.1\nHostKey " + dir +
                  "/hostkey\nAuthorizedKeysFile " + dir +
                  "/authorized_keys\nPasswordAuthentication no\nKbdInteractiveAuthentication no\nUsePAM no\n"
                  "StrictModes no\nPermitRootLogin prohibit-password\nPidFile " + dir +
                  "/sshd.pid\nSubsystem sftp internal-sftp\n");
    WriteText(dir + "/ssh_config", "Host *\n  Port " + std::to_string(port_) + "\n  IdentityFile " + dir +
                                       "/userkey\n  IdentitiesOnly yes\n  StrictHostKeyChecking no\n"
                                       "  UserKnownHostsFile /dev/null\n  LogLevel ERROR\n  BatchMode yes\n");
    // restic runs ssh found on PATH. The wrapper forwards every argument to /usr/bin/ssh with the
    // test's client config, which holds the port, the key and the disabled host-key checks.
    WriteText(dir + "/bin/ssh", "#!/bin/sh\nexec /usr/bin/ssh -F " + dir + "/ssh_config \"$@\"\n");
    ::chmod((dir + "/bin/ssh").c_str(), 0755);
    // Uses the error_code overload, so a missing permission for /run/sshd is ignored instead of
    // thrown.
    std::filesystem::create_directories("/run/sshd", ec_);  // privilege separation, when we may
    // -D keeps sshd in the foreground, so the spawned pid is the daemon itself and Stop can wait
    // for it.
    Result<pid_t> pid = Spawn("/usr/sbin/sshd", {"-D", "-f", dir + "/sshd_config", "-E", dir + "/sshd.log"}, {});
    if (!pid.ok()) return;
    pid_ = *pid;
    // Polls for the pid file sshd writes once it is set up: at most 100 tries of 50 ms, about 5 s.
    for (int k = 0; k < 100 && !ReadText(dir + "/sshd.pid"); ++k)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ~SftpServer() { Stop(); }
  bool up() const { return pid_ > 0 && ReadText(dir_ + "/sshd.pid").has_value(); }
  // Safe to call twice. pid_ is reset after the wait, so the destructor does nothing after an
  // explicit Stop.
  void Stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }
  std::string bin() const { return dir_ + "/bin"; }
  std::string log() const { return ReadText(dir_ + "/sshd.log").value_or(""); }

 private:
  static void keygen(const std::string& path) {
    // -N "" gives a key with an empty passphrase so BatchMode logins work. The wait makes the key
    // file exist before it is copied.
    Result<pid_t> pid = Spawn("ssh-keygen", {"-q", "-t", "ed25519", "-N", "", "-f", path}, {});
    if (pid.ok()) ::waitpid(*pid, nullptr, 0);
  }
  std::string dir_;
  int port_ = 0;
  pid_t pid_ = -1;
  std::error_code ec_;
};

TEST_F(OffsiteFixture, AnSftpRepositoryTakesAPushAndGivesItBack) {
  if (::access("/usr/sbin/sshd", X_OK) != 0) GTEST_SKIP() << "sshd is not installed (scripts/deps.sh --tests installs it)";
  TempDir dir;
  SftpServer sshd(dir.path());
  if (!sshd.up()) GTEST_SKIP() << "sshd could not start here: " << sshd.log();
  // Puts the wrapper's folder first on PATH for the rest of the test, so restic's ssh call reaches
  // the wrapper.
  testing_support::ScopedEnv path("PATH", sshd.bin() + ":" + std::string(std::getenv("PATH")));
  const struct passwd* me = ::getpwuid(::getuid());
  ASSERT_NE(me, nullptr);
  std::string name = me->pw_name;
  // sshd runs as the current user, so the repository is addressed as that user at the loopback
  // address, under the local temp folder.
  config.OffsiteRepository = "sftp:" + name + "@127.0.0.1:" + repo.path() + "/sftp-repo";
  Offsite offsite(config);
  Result<std::string> init = offsite.Init(reporter);
  ASSERT_TRUE(init.ok()) << init.message() << sshd.log();
  std::string made = backup(1765900000);
  Result<PushResult> pushed = offsite.Push("", reporter);
  ASSERT_TRUE(pushed.ok()) << pushed.message();
  Tree wanted = SnapshotTree(ws / ("backups/" + made));
  RemoveTree(ws / "backups");
  // The first eight characters of the full snapshot id serve as the short id.
  Result<std::string> pulled = offsite.Pull(pushed->snapshot.substr(0, 8), reporter);
  ASSERT_TRUE(pulled.ok()) << pulled.message();
  // The pulled backup must match the pushed one file for file, not just by name.
  EXPECT_EQ(SnapshotTree(ws / ("backups/" + made)), wanted);
  // The server gone: the network is named, the local backup stays.
  sshd.Stop();
  Result<PushResult> down = offsite.Push("", reporter);
  ASSERT_FALSE(down.ok());
  EXPECT_NE(down.message().find("网络不通"), std::string::npos) << down.message();
  EXPECT_TRUE(std::filesystem::exists(ws / ("backups/" + made)));
}

}  // namespace
