/*
 * Tests PanelLog and showPanelLog against a temporary workspace made by TempWorkspace, using a
 * default Config. The writing tests read logs/panel.log back and check three things: the line
 * format and file mode, that lines from two threads stay whole, and that a size limit rotates the
 * file. The display test runs showPanelLog in a child process and compares its captured output
 * with the expected text for each case.
 */
#include "workspace/panel_log.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <regex>
#include <thread>

#include "child.h"
#include "workspace.h"

namespace {

using testing_support::ReadText;
using testing_support::RunInChild;
using testing_support::TempWorkspace;
using testing_support::WriteText;

TEST(PanelLogTest, AppendsTimeStampedLinesCreatingTheFolder) {
  TempWorkspace ws;
  Config c;
  PanelLog(c, "START  core=%s ver=%s", "paper", "1.21.4");
  PanelLog(c, "STOP   (进程退出)");
  std::string log = *ReadText(ws / "logs/panel.log");
  std::regex line(R"(\[\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\] START  core=paper ver=1\.21\.4
\[\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\] STOP   \(进程退出\)
)");
  EXPECT_TRUE(std::regex_match(log, line)) << log;
  struct stat st;
  ASSERT_EQ(stat((ws / "logs/panel.log").c_str(), &st), 0);
  // A umask can only be read by setting it, so it is set to 0 and restored at once; the new file
  // must have mode 0644 minus that mask.
  mode_t mask = umask(0);
  umask(mask);
  EXPECT_EQ(st.st_mode & 0777, 0644 & ~mask);
}

TEST(PanelLogTest, LinesOfTwoThreadsNeverInterleave) {
  TempWorkspace ws;
  Config c;
  // 3000-byte messages make each line long, so a line mixed with the other thread's would fail the
  // ends_with check below.
  const std::string a(3000, 'a'), b(3000, 'b');
  std::thread t([&] {
    for (int i = 0; i < 200; ++i) PanelLog(c, "BACKUP %s", a.c_str());
  });
  for (int i = 0; i < 200; ++i) PanelLog(c, "BACKUP %s", b.c_str());
  t.join();
  std::string log = *ReadText(ws / "logs/panel.log");
  size_t lines = 0, pos = 0;
  while (pos < log.size()) {
    size_t nl = log.find('\n', pos);
    std::string l = log.substr(pos, nl - pos);
    EXPECT_TRUE(l.ends_with("BACKUP " + a) || l.ends_with("BACKUP " + b));
    ++lines;
    pos = nl + 1;
  }
  // Each thread writes 200 lines, so a count of 400 shows that no line was lost.
  EXPECT_EQ(lines, 400u);
}

TEST(PanelLogTest, ShowPanelLog) {
  const std::string header = "  ---------- 面板日志（最近 30 行） ----------\n";
  std::string lines31, shown31;
  for (int i = 1; i <= 31; ++i) {
    lines31 += "line" + std::to_string(i) + "\n";
    // With 31 lines the first is dropped, and line2 through line31, the last 30, are shown.
    if (i >= 2) shown31 += "  line" + std::to_string(i) + "\n";
  }
  // An empty file, or one of white space only (U+3000 included), trims to an empty text. That text
  // still splits into one empty line, shown as two spaces under the header. Trailing empty lines
  // are trimmed away before splitting.
  struct Case {
    const char* name;
    std::optional<std::string> file;
    std::string out;
  } cases[] = {
      {"missing", std::nullopt, "  暂无面板日志。\n"},
      {"31 lines", lines31, header + shown31},
      {"5 lines then empty lines", "a\nb\nc\nd\ne\n\n\n\n", header + "  a\n  b\n  c\n  d\n  e\n"},
      {"empty", "", header + "  \n"},
      {"white space only", " \n\u3000\n\t", header + "  \n"},
  };
  for (const auto& tc : cases) {
    TempWorkspace ws;
    if (tc.file) WriteText(ws / "logs/panel.log", *tc.file);
    auto r = RunInChild([] { showPanelLog(Config{}); });
    EXPECT_EQ(r.out, tc.out) << tc.name;
  }
}

}  // namespace

namespace {

// Past logMaxMiB the panel log starts a new file, the old one compressed.
TEST(PanelLogTest, RotatesBySize) {
  TempWorkspace ws;
  Config c;
  c.LogMaxMiB = 1;
  const std::string big(4000, 'x');
  // Each line is about 4 KB, so 300 lines come to about 1.2 MB, which passes the 1 MiB limit at
  // least once.
  for (int i = 0; i < 300; ++i) PanelLog(c, "BACKUP %d %s", i, big.c_str());
  // Only names beginning with "panel.log." count, so the lock file .panel.log.lock is not taken
  // for a rotated file.
  std::vector<std::string> rotated;
  for (const auto& e : std::filesystem::directory_iterator(ws / "logs"))
    if (e.path().filename().string().starts_with("panel.log.")) rotated.push_back(e.path().filename());
  EXPECT_FALSE(rotated.empty()) << "rotated (and on its way to gzip)";
  std::string now = *ReadText(ws / "logs/panel.log");
  EXPECT_NE(now.find("] BACKUP 299 "), std::string::npos);
  // The current file holds the last line and stays under the 1 MiB limit.
  EXPECT_LT(now.size(), 1u << 20);
}

}  // namespace
