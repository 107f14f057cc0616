// End-to-end checks of the entry through the built binary.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "run_binary.h"
#include "workspace.h"

namespace {

using testing_support::ReadText;
using testing_support::RunHestrel;
using testing_support::TempDir;
using testing_support::WriteText;

const std::string kBanner =
    "\n  ┌─────────────────────────────────────┐\n"
    "  │   Hestrel v0.1.0 — 轻量开服工具      │\n"
    "  │   一条命令装好你的 Minecraft 服务器    │\n"
    "  └─────────────────────────────────────┘\n";

bool isDir(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

TEST(AppTest, VersionWordsPrintTheBannerAndCreateTheWorkspace) {
  for (const char* word : {"-v", "version", "--version"}) {
    TempDir dir;
    auto r = RunHestrel({word, "ignored"}, {.env = {{"HESTREL_HOME", dir / "ws/"}}});
    EXPECT_EQ(r.out, kBanner) << word;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);
    for (const char* sub : {"servers", "backups", "logs"}) EXPECT_TRUE(isDir(dir / "ws/" + sub)) << sub;
    EXPECT_FALSE(ReadText(dir / "ws/config.json").has_value()) << "nothing is written";
  }
}

TEST(AppTest, EmptyHomeMeansHestrelInTheCurrentDirectory) {
  TempDir dir;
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
  for (const auto& tc : cases) {
    TempDir dir;
    tc.setup(dir);
    auto before = ReadText(dir / "ws/config.json");
    auto r = RunHestrel(tc.args, {.env = {{"HESTREL_HOME", dir / "ws"}}});
    EXPECT_EQ(r.out, kBanner) << tc.name;
    EXPECT_EQ(r.err.rfind(tc.err_prefix, 0), 0u) << tc.name << ": " << r.err;
    EXPECT_TRUE(r.err.ends_with("\n")) << tc.name;
    EXPECT_EQ(r.status, 1) << tc.name;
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
      {{"start"}, "", "错误: 尚未安装服务端，请先运行开服向导\n", 1},
  };
  for (const auto& tc : cases) {
    TempDir dir;
    auto r = RunHestrel(tc.args, {.env = {{"HESTREL_HOME", dir.path()}}});
    EXPECT_EQ(r.out, kBanner + tc.out) << tc.args[0];
    EXPECT_EQ(r.err, tc.err) << tc.args[0];
    EXPECT_EQ(r.status, tc.status) << tc.args[0];
  }
}

}  // namespace
