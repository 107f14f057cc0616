/*
 * Tests CheckWorkspaceTrust on temporary workspaces chosen through HESTREL_HOME and laid out by
 * makeWorkspace. One test expects a fresh workspace to pass. The others change one mode or owner
 * and compare the exact error message, then set kTrustedWorkspaceVar to check which spellings lift
 * the refusal. The ownership test needs root to give files to a second user and is skipped
 * otherwise.
 */
#include "workspace/workspace_trust.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>

#include "other_user.h"
#include "server/server_link.h"
#include "workspace.h"
#include "workspace/config.h"

namespace {

using testing_support::OtherUser;
using testing_support::ScopedEnv;
using testing_support::TempDir;
using testing_support::WriteText;

// A workspace as the program leaves it: folders, config.json and run/.
void makeWorkspace() {
  ASSERT_TRUE(Config{}.EnsureDirs().ok());
  ASSERT_TRUE(Config{}.Save().ok());
  ASSERT_TRUE(EnsureRunDir(RunFilesOf(RootDir())).ok());
}

TEST(WorkspaceTrust, WorkspacesTheProgramMakesAreTrusted) {
  TempDir dir;
  ScopedEnv home("HESTREL_HOME", dir / "ws");
  // With none of the three paths present, every lstat fails with ENOENT and the check passes.
  EXPECT_TRUE(CheckWorkspaceTrust().ok()) << "nothing there yet";
  // Even with no file-creation mask at all.
  mode_t old = ::umask(0);
  // Under umask 0 nothing masks the creation modes, so passing here shows the workspace gets no
  // group or other write bits even without a mask.
  makeWorkspace();
  ::umask(old);
  Status s = CheckWorkspaceTrust();
  EXPECT_TRUE(s.ok()) << s.message();
}

TEST(WorkspaceTrust, WritableByOthersIsRefusedWithTheFix) {
  // Each mode has a group or other write bit: 0775, 0664 and 0770 by group; 0757, 0646 and 0703 by
  // others; 01777 by both with the sticky bit, printed as "1777".
  struct Case {
    const char* path;  // relative to the root, "" for the root itself
    mode_t mode;
  } cases[] = {
      {"", 0775},    {"", 0757},    {"", 01777}, {"config.json", 0664}, {"config.json", 0646},
      {"run", 0770}, {"run", 0703},
  };
  for (const Case& c : cases) {
    TempDir dir;
    const std::string root = dir / "ws";
    ScopedEnv home("HESTREL_HOME", root);
    makeWorkspace();
    const std::string path = *c.path ? root + "/" + c.path : root;
    ASSERT_EQ(::chmod(path.c_str(), c.mode), 0);
    Status s = CheckWorkspaceTrust();
    char mode[8];
    // The expected mode uses the same %04o format as the message does.
    snprintf(mode, sizeof mode, "%04o", c.mode);
    EXPECT_EQ(s.message(),
              "工作目录不安全: " + path + " 可被其他用户写入（权限 " + mode + "）。请运行 chmod go-w '" +
                  path + "'；如确认信任它，请设置环境变量 HESTREL_TRUSTED_WORKSPACE='" + root + "' 后重试")
        << path << " " << mode;

    // The operator who means it names the workspace, in any spelling.
    for (const std::string& named : {root, root + "/", dir / "./ws/servers/.."}) {
      // The root, root with a trailing slash, and dir/./ws/servers/.. all resolve to the same real
      // folder as root, so each one lifts the refusal.
      ScopedEnv trust(kTrustedWorkspaceVar, named);
      EXPECT_TRUE(CheckWorkspaceTrust().ok()) << named;
    }
    // The parent folder, a subfolder and the empty string each differ from the workspace, so the
    // refusal stays.
    for (const std::string& other : {dir.path(), root + "/servers", std::string("")}) {
      ScopedEnv trust(kTrustedWorkspaceVar, other);
      EXPECT_FALSE(CheckWorkspaceTrust().ok()) << other;
    }
  }
}

TEST(WorkspaceTrust, OwnedByAnotherUserIsRefused) {
  std::optional<OtherUser> other = testing_support::EnsureOtherUser();
  if (!other) GTEST_SKIP() << "giving files away needs root";
  struct Case {
    const char* name;
    // change alters the fresh workspace and returns the path the error message is expected to
    // name.
    std::function<std::string(const std::string& root, const OtherUser&)> change;  // the path refused
    bool linkAsHome = false;
  } cases[] = {
      {"root",
       [](const std::string& root, const OtherUser& u) {
         EXPECT_EQ(::chown(root.c_str(), u.uid, u.gid), 0);
         return root;
       }},
      {"config.json",
       [](const std::string& root, const OtherUser& u) {
         EXPECT_EQ(::chown((root + "/config.json").c_str(), u.uid, u.gid), 0);
         return root + "/config.json";
       }},
      {"run",
       [](const std::string& root, const OtherUser& u) {
         EXPECT_EQ(::chown((root + "/run").c_str(), u.uid, u.gid), 0);
         return root + "/run";
       }},
      {"config.json, a link of ours to a file of theirs",
       [](const std::string& root, const OtherUser& u) {
         // The target lies outside the workspace while the link itself is ours, so the link's
         // owner passes and the target's owner decides.
         std::string theirs = root + "/../theirs.json";
         WriteText(theirs, "{}");
         EXPECT_EQ(::chown(theirs.c_str(), u.uid, u.gid), 0);
         EXPECT_EQ(::unlink((root + "/config.json").c_str()), 0);
         EXPECT_EQ(::symlink("../theirs.json", (root + "/config.json").c_str()), 0);
         return root + "/config.json";
       }},
      {"root, a link of theirs to a folder of ours",
       [](const std::string& root, const OtherUser& u) {
         std::string link = root + "-link";
         EXPECT_EQ(::symlink(root.c_str(), link.c_str()), 0);
         // lchown changes the owner of the link itself rather than of the folder it points to.
         EXPECT_EQ(::lchown(link.c_str(), u.uid, u.gid), 0);
         return link;
       },
       true},
  };
  for (const Case& c : cases) {
    TempDir dir;
    const std::string root = dir / "ws";
    std::optional<ScopedEnv> home;
    home.emplace("HESTREL_HOME", root);
    makeWorkspace();
    std::string refused = c.change(root, *other);
    // For this case the link becomes HESTREL_HOME, so the root's lstat sees a link owned by the
    // other user; emplace replaces the earlier ScopedEnv.
    if (c.linkAsHome) home.emplace("HESTREL_HOME", refused);
    Status s = CheckWorkspaceTrust();
    // The message names the refused path, but its chown and trust parts use the resolved root,
    // which in the link case is the real ws folder. The test runs as root, hence "root" as the
    // current user.
    EXPECT_EQ(s.message(), "工作目录不安全: " + refused +
                               " 属于用户 hestrel-other，不属于当前用户 root（其中的设置可让 hestrel "
                               "运行任意程序）。如确属你本人，请运行 chown -R root '" +
                               root + "'；如确认信任它，请设置环境变量 HESTREL_TRUSTED_WORKSPACE='" + root +
                               "' 后重试")
        << c.name;
    // Naming the real root lifts every refusal, the link case included, because both sides are
    // resolved before comparing.
    ScopedEnv trust(kTrustedWorkspaceVar, root);
    EXPECT_TRUE(CheckWorkspaceTrust().ok()) << c.name;
  }
}

}  // namespace
