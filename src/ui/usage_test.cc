// The usage texts and the note for a mistyped subcommand, through the
// built binary where the exit status and the streams matter.
#include "ui/usage.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "run_binary.h"
#include "workspace.h"

namespace {

using testing_support::RunHestrel;
using testing_support::TempDir;

TEST(UsageTest, TheNoteNamesTheNearestSubcommandOnlyForLikelyTypos) {
  struct Case {
    const char* word;
    const char* want;  // the note; "" for none
  } cases[] = {
      {"bakup", "未知的子命令 bakup，是否想输入 hestrel backup？运行 hestrel help 查看用法\n"},
      {"backpu", "未知的子命令 backpu，是否想输入 hestrel backup？运行 hestrel help 查看用法\n"},
      {"statsu", "未知的子命令 statsu，是否想输入 hestrel status？运行 hestrel help 查看用法\n"},
      {"stpo", "未知的子命令 stpo，是否想输入 hestrel stop？运行 hestrel help 查看用法\n"},
      {"sta", "未知的子命令 sta，运行 hestrel help 查看用法\n"},
      {"frobnicate", "未知的子命令 frobnicate，运行 hestrel help 查看用法\n"},
      {"bad\x1b[2Jname", "未知的子命令 bad\\x1b[2Jname，运行 hestrel help 查看用法\n"},
      {"", ""},
      {"backup", ""},
      {"web", ""},
      {"-v", ""},
      {"--version", ""},
      {"version", ""},
      {"help", ""},
      {"-h", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(UnknownSubcommandNote(c.word), c.want) << c.word;
}

TEST(UsageTest, EverySubcommandHasItsOwnUsage) {
  for (const SubcommandUsage& s : Subcommands()) {
    std::optional<std::string> text = SubcommandUsageText(s.name);
    ASSERT_TRUE(text.has_value()) << s.name;
    EXPECT_EQ(text->rfind("用法:\n  hestrel ", 0), 0u) << *text;
    EXPECT_NE(UsageText("/ws").find(std::string(s.forms.front())), std::string::npos) << s.name;
  }
  EXPECT_FALSE(SubcommandUsageText("bakup").has_value());
}

TEST(UsageTest, HelpWordsPrintTheUsageAndTouchNoWorkspace) {
  TempDir dir;
  for (std::vector<std::string> args : std::vector<std::vector<std::string>>{{"help"}, {"--help"}, {"-h"}}) {
    auto r = RunHestrel(args, {.env = {{"HESTREL_HOME", dir / "ws"}}});
    EXPECT_EQ(r.status, 0) << args[0];
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, UsageText(dir / "ws")) << args[0];
  }
  struct stat st;
  EXPECT_NE(stat((dir / "ws").c_str(), &st), 0) << "help made the workspace";

  for (std::vector<std::string> args : std::vector<std::vector<std::string>>{
           {"backup", "--help"}, {"backup", "-h"}, {"help", "backup"}}) {
    auto r = RunHestrel(args, {.env = {{"HESTREL_HOME", dir / "ws"}}});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, *SubcommandUsageText("backup"));
  }
  auto r = RunHestrel({"help", "bakup"}, {.env = {{"HESTREL_HOME", dir / "ws"}}});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, UnknownSubcommandNote("bakup"));
}

// A cron line with a typo still does what a pipe into the program always
// did (the wizard or the menu reads the end of its input), but says so on
// standard error.
TEST(UsageTest, AMistypedSubcommandOpensTheSameViewAndTellsStandardError) {
  TempDir dir;
  auto plain = RunHestrel({}, {.env = {{"HESTREL_HOME", dir / "a"}}});
  auto typo = RunHestrel({"bakup", "--keep", "7"}, {.env = {{"HESTREL_HOME", dir / "b"}}});
  EXPECT_EQ(typo.status, plain.status);
  EXPECT_EQ(typo.out, plain.out);
  EXPECT_EQ(typo.err, plain.err + UnknownSubcommandNote("bakup"));
  EXPECT_NE(typo.err.find("hestrel backup"), std::string::npos);
}

}  // namespace
