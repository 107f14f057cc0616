/*
 * Feeds ClassifySaveLine lines in the forms several server types print and checks each verdict.
 * The lines are saved and failed messages in English and Chinese, behind log prefixes, colour
 * escapes, a leading "> " and a trailing carriage return, set against the lines printed around a
 * save and chat lines that quote the phrases.
 */
#include "server/save_lines.h"

#include <gtest/gtest.h>

namespace {

// The chat cases pin down the rule: a saved phrase counts only as the whole message, so "<Steve>
// Saved the game" and "Saved the game, said Steve" stay Other, and a failure phrase behind a
// player's name stays Other too.
TEST(SaveLines, TellsTheSaveLinesOfRealServersFromEverythingElse) {
  struct Case {
    const char* line;
    SaveLine want;
  } cases[] = {
      // Vanilla and Fabric through a pipe, Paper, bare, older servers.
      {"[12:00:00] [Server thread/INFO]: Saved the game", SaveLine::Saved},
      {"[12:00:00] [Server thread/INFO] (Minecraft) Saved the game", SaveLine::Saved},
      {"[12:00:00 INFO]: Saved the game", SaveLine::Saved},
      {"[2024-05-01 12:00:00] [Server thread/INFO] [minecraft/MinecraftServer]: Saved the game",
       SaveLine::Saved},
      {"Saved the game", SaveLine::Saved},
      {"Saved the game\r", SaveLine::Saved},
      {"[12:00:00] [Server thread/INFO]: Saved the world", SaveLine::Saved},
      {"[12:00:00 INFO]: System chat: Saved the game", SaveLine::Saved},
      {"> [12:00:00 INFO]: Saved the game", SaveLine::Saved},
      {"\x1b[0m[12:00:00 INFO]: \x1b[32mSaved the game\x1b[0m", SaveLine::Saved},
      {"[12:00:00] [Server thread/INFO]: 游戏已保存", SaveLine::Saved},
      {"[12:00:00 INFO]: 已保存游戏。", SaveLine::Saved},
      // Failures.
      {"[12:00:00] [Server thread/INFO]: Unable to save the game (is there enough disk space?)",
       SaveLine::Failed},
      {"[12:00:00 WARN]: Saving failed", SaveLine::Failed},
      {"[12:00:00] [Server thread/INFO]: 无法保存游戏（磁盘空间是否足够？）", SaveLine::Failed},
      // The lines around a save, and chat that only looks like one.
      {"[12:00:00] [Server thread/INFO]: Saving the game (this may take a moment!)", SaveLine::Other},
      {"[12:00:00] [Server thread/INFO]: Automatic saving is now disabled", SaveLine::Other},
      {"[12:00:00] [Server thread/INFO]: ThreadedAnvilChunkStorage: All dimensions are saved",
       SaveLine::Other},
      {"[12:00:00] [Server thread/INFO]: <Steve> Saved the game", SaveLine::Other},
      {"<Steve> Saved the game", SaveLine::Other},
      {"[12:00:00 INFO]: <Steve> Unable to save the game", SaveLine::Other},
      {"[12:00:00] [Server thread/INFO]: [Steve] Saved the game", SaveLine::Other},
      {"[Steve] Saved the game", SaveLine::Other},
      {"[Server] Saved the game", SaveLine::Other},
      {"[12:00:00] [Server thread/INFO]: [Not Secure] <Steve> Saved the game", SaveLine::Other},
      {"[12:00:00] [Server thread/INFO]: Steve: Saved the game", SaveLine::Other},
      {"[12:00:00] [Server thread/INFO]: Saved the game, said Steve", SaveLine::Other},
      {"[12:00:00] [Server thread/INFO]: Steve issued server command: /say Saved the game", SaveLine::Other},
      {"", SaveLine::Other},
      {"[12:00", SaveLine::Other},
  };
  // Streaming the line into the failure message names the case that disagreed.
  for (const Case& c : cases) EXPECT_EQ(ClassifySaveLine(c.line), c.want) << c.line;
}

}  // namespace
