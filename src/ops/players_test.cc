/*
 * Tests the players helpers. It covers list answers in both formats, with and without a log
 * prefix, and rejects chat lines that quote an answer. It also checks PlayerCommand's name rule
 * and action mapping, and reading names from a server JSON file that is present, malformed or
 * missing.
 */
#include "ops/players.h"

#include <gtest/gtest.h>

#include "workspace.h"

namespace {

TEST(Players, ListAnswersOfRealServers) {
  struct Case {
    std::string line;
    int64_t online, max;
    std::vector<std::string> names;
  } cases[] = {
      {"There are 0 of a max of 20 players online: ", 0, 20, {}},
      {"There are 2 of a max of 20 players online: Steve, Alex", 2, 20, {"Steve", "Alex"}},
      {"[12:00:00] [Server thread/INFO]: There are 1 of a max of 8 players online: Notch", 1, 8, {"Notch"}},
      {"There are 1/20 players online:", 1, 20, {}},
  };
  // The last case has nothing after the colon, which parses to an empty name list rather than
  // failing.
  for (const Case& c : cases) {
    std::optional<OnlinePlayers> p = ParseListLine(c.line);
    ASSERT_TRUE(p) << c.line;
    EXPECT_EQ(p->online, c.online);
    EXPECT_EQ(p->max, c.max);
    EXPECT_EQ(p->names, c.names);
  }
  // A player's chat that quotes the answer is no answer.
  EXPECT_FALSE(ParseListLine("<Steve> There are 9 of a max of 20 players online: Fake"));
  // A ]: inside the chat must not pass as a prefix: the prefix pattern only allows bracket groups
  // before its colon, and <Steve> is none.
  EXPECT_FALSE(ParseListLine("[12:00:00] [Server thread/INFO]: <Steve> ]: There are 9 of a max of 20 players online: x"));
  EXPECT_FALSE(ParseListLine("[12:00:00 INFO]: <Steve> [x]: There are 9 of a max of 20 players online: x"));
  EXPECT_FALSE(ParseListLine("There are many players online"));
}

TEST(Players, CommandsOnlyForPlainNames) {
  EXPECT_EQ(*PlayerCommand("kick", "Steve"), "kick Steve");
  EXPECT_EQ(*PlayerCommand("whitelist-add", "Alex_2"), "whitelist add Alex_2");
  EXPECT_EQ(*PlayerCommand("whitelist-remove", "Alex"), "whitelist remove Alex");
  // Empty, spaced, multi-line, markup and 17-character names are all refused.
  for (const std::string& bad : std::vector<std::string>{"", "Steve stop", "a\nstop", "<script>", std::string(17, 'a')})
    EXPECT_FALSE(PlayerCommand("ban", bad).ok()) << bad;
  // A valid name with an action outside the supported set is refused.
  EXPECT_FALSE(PlayerCommand("stop", "Steve").ok());
}

TEST(Players, NamesFromTheServersFiles) {
  testing_support::TempWorkspace ws;
  Config config;
  testing_support::WriteText(config.ServersDir() + "/ops.json",
                             R"([{"uuid":"1","name":"Steve","level":4},{"uuid":"2","name":"Alex","level":4}])");
  testing_support::WriteText(config.ServersDir() + "/whitelist.json", "not json");
  EXPECT_EQ(PlayerFileNames(config, "ops.json"), (std::vector<std::string>{"Steve", "Alex"}));
  EXPECT_TRUE(PlayerFileNames(config, "whitelist.json").empty());
  // A missing file also gives no names, not an error.
  EXPECT_TRUE(PlayerFileNames(config, "banned-players.json").empty());
}

}  // namespace
