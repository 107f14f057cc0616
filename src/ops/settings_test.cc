/*
 * Each test starts from a saved config whose MOTD is "old" and a server.properties holding lines
 * the settings never manage, plus a comment. The tests check that refused values leave both files
 * byte for byte as they were, that accepted ones reach both files while the other lines keep their
 * place, and when a restart is reported.
 */
#include "ops/settings.h"

#include <gtest/gtest.h>

#include "base/fs.h"
#include "workspace.h"
#include "workspace/server_files.h"

namespace {

// An installed workspace: config.json and the server's own server.properties
// (with lines the server added and a comment).
struct SettingsTest : ::testing::Test {
  testing_support::TempWorkspace ws;
  Config config;
  std::string properties;

  void SetUp() override {
    config.Initialized = true;
    config.Motd = "old";
    ASSERT_TRUE(config.Save().ok());
    ASSERT_TRUE(config.EnsureDirs().ok());
    properties = JoinPath(config.ServersDir(), "server.properties");
    // view-distance, white-list and the comment are lines SetSettings must carry over untouched.
    testing_support::WriteText(properties,
                               "#Minecraft server properties\nview-distance=12\nserver-port=25565\nmotd=old\n"
                               "white-list=true\n");
  }
  std::string props() { return testing_support::ReadText(properties).value_or(""); }
  Config saved() { return *LoadConfig(); }
};

TEST_F(SettingsTest, WrongValuesAreRefusedAndNothingIsSaved) {
  struct Case {
    std::string key, value, error;
  } cases[] = {
      {"maxMem", "abc", "最大内存无效: 内存大小"},
      {"maxMem", "8M", "最大内存无效: 内存大小至少为 16M"},
      {"port", "0", "端口无效: 应为 1 到 65535 的整数"},
      {"port", "65536", "端口无效"},
      {"port", "12ab", "端口无效"},
      {"maxPlayers", "-1", "最大玩家数无效"},
      {"motd", "a\nb", "MOTD 无效: 只能有一行"},
      {"motd", std::string(600, 'x'), "MOTD 无效: 最多 512 字节"},
      {"difficulty", "nightmare", "难度无效"},
      {"onlineMode", "yes", "正版校验无效: 应为 true 或 false"},
      {"minMem", "4G", "最小内存不能大于最大内存"},
      {"webPort", "1", "没有这个设置: webPort"},
  };
  std::string configBefore = *ReadFile(ConfigFile());
  std::string propsBefore = props();
  for (const Case& c : cases) {
    // A right value beside the wrong one is not saved either.
    Result<SettingsChanged> r = SetSettings(config, {{"port", "25570"}, {c.key, c.value}}, false);
    ASSERT_FALSE(r.ok()) << c.key << "=" << c.value;
    // rfind at position 0 is a prefix test, so each expected error needs only to begin the
    // message.
    EXPECT_EQ(r.message().rfind(c.error, 0), 0u) << r.message();
    EXPECT_EQ(config.Port, 25565);
  }
  EXPECT_EQ(*ReadFile(ConfigFile()), configBefore);
  EXPECT_EQ(props(), propsBefore);
}

TEST_F(SettingsTest, RightValuesReachBothFilesAndKeepTheServersLines) {
  Result<SettingsChanged> r =
      SetSettings(config, {{"maxMem", "3G"}, {"port", "25570"}, {"motd", " 欢迎\\来玩"}, {"maxPlayers", "8"},
                           {"difficulty", "hard"}, {"onlineMode", "false"}},
                  false);
  ASSERT_TRUE(r.ok()) << r.message();
  EXPECT_TRUE(r->changed);
  EXPECT_FALSE(r->restartNeeded);  // nothing runs
  Config c = saved();
  EXPECT_EQ(c.MaxMem, "3G");
  EXPECT_EQ(c.Port, 25570);
  EXPECT_EQ(c.Motd, " 欢迎\\来玩");
  EXPECT_EQ(*GetSetting(c, "onlineMode"), "false");
  // The wizard's escaping; the server's own lines and order stay.
  // (Only what changed is written: a key edited by hand is left alone.)
  EXPECT_EQ(props(),
            "#Minecraft server properties\nview-distance=12\nserver-port=25570\nmotd=\\ 欢迎\\\\来玩\n"
            "white-list=true\nonline-mode=false\nmax-players=8\ndifficulty=hard\n");
}

TEST_F(SettingsTest, RestartNeededOnlyForWhatTheRunningServerReadsAtStart) {
  // backupKeep is not read at start, so a running server needs no restart.
  Result<SettingsChanged> r = SetSettings(config, {{"backupKeep", "5"}}, true);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(SettingsChangedText(*r), "已保存。");
  // The file is replaced by hand; a maxMem change has no property line, so the hand-written file
  // must survive as it is.
  testing_support::WriteText(properties, "motd=by hand\n");
  r = SetSettings(config, {{"maxMem", "3G"}}, true);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(SettingsChangedText(*r), "已保存，重启服务器后生效。");
  EXPECT_EQ(props(), "motd=by hand\n");
  // The same value again changes nothing, so nothing is written.
  r = SetSettings(config, {{"maxMem", "3G"}}, true);
  EXPECT_EQ(SettingsChangedText(*r), "没有改动。");
  EXPECT_FALSE(GetSetting(config, "nope").ok());
}

}  // namespace
