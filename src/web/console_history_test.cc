#include "web/console_history.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

#include "base/fs.h"
#include "workspace.h"

using nlohmann::json;
using testing_support::TempDir;

namespace {

void write(const std::string& path, const std::string& text) { testing_support::WriteText(path, text); }

TEST(ConsoleHistory, NewestLinesWithTheLatestRunStart) {
  TempDir dir;
  std::string log = dir / "console.log";
  // Two runs, the second crashed: the page shows where the newest began.
  write(log,
        "[2026-12-17 10:00:00] [panel] 服务器进程已启动 (PID 10)\n"
        "[2026-12-17 10:00:05] Done (3.2s)!\n"
        "[2026-12-17 11:00:00] [panel] 服务器进程已启动 (PID 11)\n"
        "[2026-12-17 11:00:01] Exception in server tick loop\n"
        "[2026-12-17 11:00:01] [panel] 服务器进程意外退出（退出码 1）\n");
  json h = ConsoleHistory(log);
  ASSERT_EQ(h["lines"].size(), 5u);
  EXPECT_EQ(h["lines"][4], "[2026-12-17 11:00:01] [panel] 服务器进程意外退出（退出码 1）");
  EXPECT_EQ(h["runStart"], 2);

  // Fewer lines asked for than the file holds: the newest, the index among them.
  h = ConsoleHistory(log, 2);
  EXPECT_EQ(h["lines"], json({"[2026-12-17 11:00:01] Exception in server tick loop",
                              "[2026-12-17 11:00:01] [panel] 服务器进程意外退出（退出码 1）"}));
  EXPECT_EQ(h["runStart"], nullptr);
}

TEST(ConsoleHistory, ByteLimitDropsTheCutLine) {
  TempDir dir;
  std::string log = dir / "console.log";
  write(log, std::string(1000, 'x') + "\n[12:00:00] [panel] 服务器进程已启动 (PID 5)\n[12:00:01] last\n");
  json h = ConsoleHistory(log, 200, 100);
  EXPECT_EQ(h["lines"], json({"[12:00:00] [panel] 服务器进程已启动 (PID 5)", "[12:00:01] last"}));
  EXPECT_EQ(h["runStart"], 0);
  // A server line that only quotes the note is no run's start.
  write(log, "[12:00:00] <Steve> [panel] 服务器进程已启动\n");
  EXPECT_EQ(ConsoleHistory(log)["runStart"], nullptr);
}

TEST(ConsoleHistory, MissingOrUnreadableIsEmpty) {
  TempDir dir;
  EXPECT_EQ(ConsoleHistory(dir / "console.log")["lines"], json::array());
  // Not a regular file (a folder in its place): nothing, no hang.
  ASSERT_TRUE(MkdirAll(dir / "dir").ok());
  EXPECT_EQ(ConsoleHistory(dir / "dir")["lines"], json::array());
}

}  // namespace
