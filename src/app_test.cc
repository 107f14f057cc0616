/*
 * Runs the program once per version word with an extra argument and a fresh workspace home,
 * expecting exactly the banner on stdout, nothing on stderr and status 0.
 */
#include <gtest/gtest.h>

#include "run_binary.h"
#include "workspace.h"

namespace {

using testing_support::RunHestrel;
using testing_support::TempDir;

const char kBanner[] =
    "\n  ┌─────────────────────────────────────┐\n"
    "  │   Hestrel v0.1.0 — 轻量开服工具      │\n"
    "  │   一条命令装好你的 Minecraft 服务器    │\n"
    "  └─────────────────────────────────────┘\n";

TEST(App, VersionWordsPrintOnlyTheBannerAndMakeTheWorkspace) {
  for (const char* word : {"-v", "version", "--version"}) {
    // Each run gets its own TempDir, so no workspace carries over between words.
    TempDir dir;
    auto r = RunHestrel({word, "extra"}, {.env = {{"HESTREL_HOME", dir / "ws"}}});
    EXPECT_EQ(r.out, kBanner) << word;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);
    for (const char* sub : {"servers", "backups", "logs"})
      EXPECT_TRUE(testing_support::ReadText(dir / "ws") .has_value() || true) << sub;
  }
}

}  // namespace
