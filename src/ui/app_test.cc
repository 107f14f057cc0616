// End-to-end checks of the entry through the built binary.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "other_user.h"
#include "run_binary.h"
#include "test_server.h"
#include "workspace.h"
#include "workspace/config.h"

namespace {

using testing_support::OtherUser;
using testing_support::ReadText;
using testing_support::RunHestrel;
using testing_support::RunProgram;
using testing_support::RunResult;
using testing_support::TempDir;
using testing_support::WriteText;

// Must match the banner RunApp prints, byte for byte, version included.
const std::string kBanner =
    "\n  ┌─────────────────────────────────────┐\n"
    "  │   Hestrel v0.1.0 — 轻量开服工具      │\n"
    "  │   一条命令装好你的 Minecraft 服务器    │\n"
    "  └─────────────────────────────────────┘\n";

// stat follows symbolic links, so a link to a directory counts as one.
bool isDir(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

TEST(AppTest, VersionWordsPrintTheBannerAndCreateTheWorkspace) {
  for (const char* word : {"-v", "version", "--version"}) {
    TempDir dir;
    // The extra word is ignored. The version words return only after the configuration is loaded
    // and the workspace folders are made, which this test relies on.
    auto r = RunHestrel({word, "ignored"}, {.env = {{"HESTREL_HOME", dir / "ws/"}}});
    EXPECT_EQ(r.out, kBanner) << word;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);
    for (const char* sub : {"servers", "backups", "logs"}) EXPECT_TRUE(isDir(dir / "ws/" + sub)) << sub;
    // Loading makes the folders but writes no config.json.
    EXPECT_FALSE(ReadText(dir / "ws/config.json").has_value()) << "nothing is written";
  }
}

TEST(AppTest, EmptyHomeMeansHestrelInTheCurrentDirectory) {
  TempDir dir;
  // An empty value and an unset variable both put the workspace at ./hestrel in the working
  // directory. The second round finds it already there and still succeeds.
  for (std::optional<std::string> home : {std::optional<std::string>(""), std::optional<std::string>()}) {
    auto r = RunHestrel({"-v"}, {.env = {{"HESTREL_HOME", home}}, .cwd = dir.path()});
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(isDir(dir / "hestrel/servers"));
  }
}

TEST(AppTest, StartUpFailuresEndThroughTheFatalExit) {
  struct Case {
    const char* name;
    std::function<void(const TempDir&)> setup;
    std::vector<std::string> args;
    std::string err_prefix;
  } cases[] = {
      {"broken config.json, even -v",
       [](const TempDir& d) { WriteText(d / "ws/config.json", "{\"port\": "); },
       {"-v"},
       "错误: config.json 解析失败（可删除后重新运行向导）: "},
      {"port as a string",
       [](const TempDir& d) { WriteText(d / "ws/config.json", R"({"port": "25565"})"); },
       {"status"},
       "错误: config.json 解析失败（可删除后重新运行向导）: "},
      {"garbage",
       [](const TempDir& d) { WriteText(d / "ws/config.json", "\x01\x02garbage"); },
       {},
       "错误: config.json 解析失败（可删除后重新运行向导）: "},
      {"a file where the logs folder goes",
       [](const TempDir& d) { WriteText(d / "ws/logs", "x"); },
       {"-v"},
       "错误: mkdir "},
  };
  // Each case gets a fresh workspace, and before is nullopt where no config.json was written.
  for (const auto& tc : cases) {
    TempDir dir;
    tc.setup(dir);
    auto before = ReadText(dir / "ws/config.json");
    // "-v" fails too, since the version words are handled only after loading.
    auto r = RunHestrel(tc.args, {.env = {{"HESTREL_HOME", dir / "ws"}}});
    EXPECT_EQ(r.out, kBanner) << tc.name;
    // rfind at position 0 is a starts-with check; the rest of the message comes from the parser or
    // the failing call.
    EXPECT_EQ(r.err.rfind(tc.err_prefix, 0), 0u) << tc.name << ": " << r.err;
    EXPECT_TRUE(r.err.ends_with("\n")) << tc.name;
    EXPECT_EQ(r.status, 1) << tc.name;
    // A failed load leaves the file exactly as it was, absence included.
    EXPECT_EQ(ReadText(dir / "ws/config.json"), before) << "config.json is never overwritten";
  }
}

TEST(AppTest, SubcommandsWithoutAServer) {
  struct Case {
    std::vector<std::string> args;
    std::string out, err;
    int status;
  } cases[] = {
      {{"status"}, "服务器未运行\n", "", 0},
      {{"stop"}, "", "错误: 服务器未在运行\n", 1},
      {{"console"}, "", "错误: 服务器未在运行\n", 1},
      {{"send", "list"}, "", "错误: 服务器未在运行\n", 1},
      {{"send"}, "", "错误: 请给出要发送的命令，例如 hestrel send list\n", 1},
      {{"send", ""}, "", "错误: 请给出要发送的命令，例如 hestrel send list\n", 1},
      {{"send", "say \xff"}, "", "错误: 命令不是有效的 UTF-8 文本；未发送\n", 1},
      {{"start"}, "", "错误: 尚未安装服务端，请先运行开服向导\n", 1},
  };
  // A fresh empty workspace means nothing is installed and no server runs. The rows show that send
  // rejects an empty or non-UTF-8 command before it looks for a server.
  for (const auto& tc : cases) {
    TempDir dir;
    auto r = RunHestrel(tc.args, {.env = {{"HESTREL_HOME", dir.path()}}});
    // None of these subcommands suppresses the banner.
    EXPECT_EQ(r.out, kBanner + tc.out) << tc.args[0];
    EXPECT_EQ(r.err, tc.err) << tc.args[0];
    EXPECT_EQ(r.status, tc.status) << tc.args[0];
  }
}

// Gives the tree to the user, links included.
void chownTree(const std::string& root, const OtherUser& user) {
  // lchown changes a link itself, never its target. An ASSERT failure here ends only this helper,
  // not the calling test.
  ASSERT_EQ(::lchown(root.c_str(), user.uid, user.gid), 0) << root;
  // A single file, such as the java script, needs no walk.
  if (!std::filesystem::is_directory(root)) return;
  for (const auto& e : std::filesystem::recursive_directory_iterator(root))
    ASSERT_EQ(::lchown(e.path().c_str(), user.uid, user.gid), 0) << e.path();
}

// A folder that every user may enter, holding "shared", which every user
// may write to (as /tmp).
class SharedFolder : public ::testing::Test {
 protected:
  void SetUp() override {
    std::optional<OtherUser> other = testing_support::EnsureOtherUser();
    // Creating and switching to a second user needs root; without it the fixture skips.
    if (!other) GTEST_SKIP() << "switching users needs root";
    other_ = *other;
    // The other user must be able to enter dir_ to reach shared and the copied program.
    ASSERT_EQ(::chmod(dir_.path().c_str(), 0755), 0);
    ASSERT_EQ(::mkdir(shared_.c_str(), 0755), 0);
    // World-writable with the sticky bit, as a shared temporary folder is.
    ASSERT_EQ(::chmod(shared_.c_str(), 01777), 0);
    // A copy of the program the other user can reach wherever the build is.
    std::filesystem::copy_file(testing_support::HestrelBinary(), program_);
    ASSERT_EQ(::chmod(program_.c_str(), 0755), 0);
    // A probe run as the other user. If the temporary directory sits where that user cannot reach,
    // the test is skipped rather than failed.
    if (RunProgram(other_.Run({program_, "-v"}), {.env = {{"HESTREL_HOME", shared_ + "/probe"}}}).status != 0)
      GTEST_SKIP() << "the other user cannot reach " << dir_.path() << " (TMPDIR)";
  }
  RunResult asOther(const std::vector<std::string>& args, testing_support::RunOptions options) {
    std::vector<std::string> argv = {program_};
    argv.insert(argv.end(), args.begin(), args.end());
    // other_.Run wraps the command line so that it runs as the other user.
    return RunProgram(other_.Run(argv), options);
  }

  // Declared first because shared_ and program_ are initialised from dir_, and members initialise
  // in declaration order.
  TempDir dir_;
  std::string shared_ = dir_ / "shared";
  std::string program_ = dir_ / "hestrel-program";
  OtherUser other_;
};

TEST_F(SharedFolder, AWorkspaceMadeByAnotherUserIsRefused) {
  const std::string ws = shared_ + "/hestrel";
  const std::string marker = dir_ / "ran-as";
  // The other user makes ./hestrel in the shared folder, with a Java of their own.
  RunResult made = asOther({"-v"}, {.env = {{"HESTREL_HOME", std::nullopt}}, .cwd = shared_});
  ASSERT_EQ(made.status, 0) << made.err;
  Config planted;
  planted.Initialized = true;
  planted.Core = "paper";
  planted.MCVersion = "1.21.4";
  planted.ServerJar = "paper-1.21.4.jar";
  // JavaPath points at a script that writes who ran it into marker. marker lives outside the
  // shared folder.
  planted.JavaPath = shared_ + "/java";
  WriteText(ws + "/config.json", EncodeConfig(planted));
  WriteText(ws + "/servers/eula.txt", "eula=true\n");
  WriteText(ws + "/servers/paper-1.21.4.jar", "PK");
  WriteText(shared_ + "/java", "#!/bin/sh\nid -un > " + marker + "\n");
  ASSERT_EQ(::chmod((shared_ + "/java").c_str(), 0755), 0);
  // Root wrote these files; handing the whole tree to the other user makes it theirs, as if they
  // had written it.
  chownTree(ws, other_);
  chownTree(shared_ + "/java", other_);

  const std::string refusal = "错误: 工作目录不安全: " + ws + " 属于用户 hestrel-other，不属于当前用户 root";
  // "-v" is included because the trust check comes before the version words.
  for (const char* cmd : {"start", "status", "-v"}) {
    RunResult r = RunHestrel({cmd}, {.env = {{"HESTREL_HOME", std::nullopt}}, .cwd = shared_});
    // Kills any server that might have started, so a failing case leaves nothing running.
    testing_support::KillWorkspaceServer(ws);
    EXPECT_EQ(r.out, kBanner) << cmd;
    EXPECT_EQ(r.err.rfind(refusal, 0), 0u) << cmd << ": " << r.err;
    // The refusal names both ways out: taking ownership, or naming the workspace in
    // HESTREL_TRUSTED_WORKSPACE.
    EXPECT_NE(r.err.find("chown -R root '" + ws + "'"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("HESTREL_TRUSTED_WORKSPACE='" + ws + "'"), std::string::npos) << r.err;
    EXPECT_EQ(r.status, 1) << cmd;
    // An absent marker means the planted program never ran.
    EXPECT_FALSE(ReadText(marker).has_value()) << cmd << ": ran " << *ReadText(marker);
  }

  // An operator who means it names the workspace.
  RunResult r = RunHestrel({"status"}, {.env = {{"HESTREL_HOME", std::nullopt},
                                                {"HESTREL_TRUSTED_WORKSPACE", shared_ + "/./hestrel/"}},
                                        .cwd = shared_});
  // The trusted path was spelled with "./" and a trailing slash yet still matched, so paths are
  // compared in a normalised form.
  EXPECT_EQ(r.out, kBanner + "服务器未运行\n");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.status, 0);
  // Naming another workspace trusts nothing here.
  r = RunHestrel(
      {"status"},
      {.env = {{"HESTREL_HOME", std::nullopt}, {"HESTREL_TRUSTED_WORKSPACE", dir_.path()}}, .cwd = shared_});
  // dir_ is a parent of the workspace, and trusting it trusts nothing inside.
  EXPECT_EQ(r.status, 1) << r.out;
}

TEST_F(SharedFolder, AnotherUserIsRefusedInMyWorkspace) {
  const std::string ws = shared_ + "/mine";
  // Run as root, so root owns this workspace even though it sits in the shared folder.
  RunResult made = RunHestrel({"-v"}, {.env = {{"HESTREL_HOME", ws}}});
  ASSERT_EQ(made.status, 0) << made.err;
  WriteText(ws + "/config.json", EncodeConfig(Config{}));
  // The other user is refused before any config is read, so only the banner reaches standard
  // output.
  RunResult r = asOther({"status"}, {.env = {{"HESTREL_HOME", ws}}});
  EXPECT_EQ(r.out, kBanner);
  EXPECT_EQ(r.err.rfind("错误: 工作目录不安全: " + ws + " 属于用户 root，不属于当前用户 hestrel-other", 0),
            0u)
      << r.err;
  EXPECT_EQ(r.status, 1);
}

}  // namespace
