/*
 * Tests the text helpers, the line reader and the console prompts. TrimSpace and ParseInt64 are
 * checked against tables of inputs and expected results. LineReader reads from a pipe while a
 * writer thread fills it, which exercises line splitting, CR LF handling, the 65536-byte line
 * limit, buffer growth and skipping an over-long line. The prompt functions run in a child process
 * with the given text as standard input, and each test checks the child's standard output,
 * standard error and exit status.
 */
#include "ui/prompt.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <thread>

#include "base/line_reader.h"
#include "base/output.h"
#include "base/text.h"
#include "child.h"

namespace {

using testing_support::RunInChild;

// Only leading and trailing white space is removed, and this includes Unicode spaces as well as
// ASCII ones. Inner spaces stay, and a stray or truncated byte sequence at the edge is kept rather
// than cut.
TEST(Text, TrimSpaceUsesUnicodeWhiteSpace) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"  7  ", "7"},
      {"\t\v\f\r\n x \n", "x"},
      {"\u3000\u3000", ""},
      {"\u3000a b\u3000", "a b"},
      {"\xC2\x85"
       "a"
       "\xC2\xA0",
       "a"},
      {"\u2000\u200A\u2028\u2029\u202F\u205F\u1680x\u1680", "x"},
      {"\u200Bx", "\u200Bx"},  // zero width space is not white space
      {"a\xff ", "a\xff"},
      {" \xe3\x80", "\xe3\x80"},  // a cut-off ideographic space is not white space
  };
  for (const auto& c : cases) EXPECT_EQ(TrimSpace(c.in), c.want) << c.in;
}

// A sign and leading zeros are accepted, and the whole int64 range parses. One past either end, an
// empty string, a lone sign, trailing text, a decimal point, a leading space or an underscore each
// give nullopt.
TEST(Text, ParseInt64) {
  struct Case {
    const char* in;
    std::optional<int64_t> want;
  } cases[] = {
      {"+8", 8},
      {"007", 7},
      {"-3", -3},
      {"0", 0},
      {"9223372036854775807", INT64_MAX},
      {"-9223372036854775808", INT64_MIN},
      {"9223372036854775808", std::nullopt},
      {"-9223372036854775809", std::nullopt},
      {"", std::nullopt},
      {"+", std::nullopt},
      {"12abc", std::nullopt},
      {"1.5", std::nullopt},
      {" 1", std::nullopt},
      {"1_000", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseInt64(c.in), c.want) << c.in;
}

// Feeds the bytes through a pipe, in chunks, and collects what the reader delivers.
std::vector<std::string> readLines(const std::string& input, size_t initial, size_t max,
                                   LineReader::Outcome* last) {
  // The writer thread sends at most 7000 bytes per write, so lines straddle reads. For example,
  // the 70003-byte input "ok\n" plus 70000 bytes takes 11 writes, and the last one carries 3
  // bytes.
  int fds[2];
  EXPECT_EQ(pipe(fds), 0);
  std::thread writer([&] {
    for (size_t off = 0; off < input.size(); off += 7000) {
      std::string_view chunk = std::string_view(input).substr(off, 7000);
      (void)!write(fds[1], chunk.data(), chunk.size());
    }
    // Closing the write end is what lets the reader report End after the last byte.
    close(fds[1]);
  });
  LineReader reader(fds[0], initial, max);
  std::vector<std::string> lines;
  std::string line;
  for (;;) {
    *last = reader.Next(&line);
    // The first outcome other than Line ends the loop and stays in *last for the caller.
    if (*last != LineReader::Outcome::Line) break;
    lines.push_back(line);
  }
  // Drain what the reader left, so the writer never writes into a closed pipe.
  char sink[65536];
  // read returns 0 only once the writer has closed its end, so this loop also keeps a blocked
  // writer moving after the reader stopped early at TooLong.
  while (read(fds[0], sink, sizeof sink) > 0) {
  }
  close(fds[0]);
  // join returns only after the writer has sent every chunk.
  writer.join();
  return lines;
}

// With a 65536-byte buffer, 65535 bytes plus "\n" fit, and so do 65534 bytes plus "\r\n", with the
// CR dropped. 65536 bytes before the newline give TooLong and no line. A lone CR stays inside the
// line, and an unterminated last line is still delivered.
TEST(LineReaderTest, SplitsLines) {
  using O = LineReader::Outcome;
  struct Case {
    std::string in;
    std::vector<std::string> want;
    O end;
  } cases[] = {
      {"a\nb\n", {"a", "b"}, O::End},
      {"a\r\nb", {"a", "b"}, O::End},
      {"\n\n", {"", ""}, O::End},
      {"x\ry\n", {"x\ry"}, O::End},
      {"", {}, O::End},
      {std::string(65535, 'a') + "\nz", {std::string(65535, 'a'), "z"}, O::End},
      {std::string(65534, 'a') + "\r\n", {std::string(65534, 'a')}, O::End},
      {std::string(65536, 'a') + "\n", {}, O::TooLong},
      {"ok\n" + std::string(70000, 'a'), {"ok"}, O::TooLong},
  };
  for (const auto& c : cases) {
    LineReader::Outcome last;
    // Only the input's size is printed on failure, because the inputs can be tens of kilobytes.
    EXPECT_EQ(readLines(c.in, 65536, 65536, &last), c.want) << c.in.size();
    EXPECT_EQ(last, c.end) << c.in.size();
  }
}

// The buffer starts at 1024 bytes and may grow to 262144. The 200000-byte line fits, but the
// 300000-byte line gives TooLong. SkipRestOfLine then drops it through its newline, so the
// following Next returns "after".
TEST(LineReaderTest, GrowsUpToItsLimitAndCanSkipAnOverLongLine) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  std::string big(200000, 'b');
  std::thread writer([&] {
    std::string all = "a\n" + big + "\n" + std::string(300000, 'c') + "\nafter\n";
    (void)!write(fds[1], all.data(), all.size());
    close(fds[1]);
  });
  LineReader reader(fds[0], 1024, 262144);
  std::string line;
  ASSERT_EQ(reader.Next(&line), LineReader::Outcome::Line);
  EXPECT_EQ(line, "a");
  ASSERT_EQ(reader.Next(&line), LineReader::Outcome::Line);
  EXPECT_EQ(line, big);
  ASSERT_EQ(reader.Next(&line), LineReader::Outcome::TooLong);
  ASSERT_TRUE(reader.SkipRestOfLine());
  ASSERT_EQ(reader.Next(&line), LineReader::Outcome::Line);
  EXPECT_EQ(line, "after");
  EXPECT_EQ(reader.Next(&line), LineReader::Outcome::End);
  close(fds[0]);
  writer.join();
}

// Four calls to Ask on one input show that bytes read ahead for one line are kept for the next.
// Trimming removes the CR and the full-width spaces, and the last line needs no newline.
TEST(PromptTest, AskTrimsAndKeepsReadAhead) {
  auto r = RunInChild(
      [] {
        for (int i = 0; i < 4; ++i) Print("[" + Ask() + "]");
      },
      "  7  \r\nsecond\n\u3000\u3000\nlast");
  EXPECT_EQ(r.out, "[7][second][][last]");
  EXPECT_EQ(r.status, 0);
}

// End of input makes Ask print a newline and the end message, then exit with status 0. A
// 65536-byte line ends the program the same way, while a 65535-byte line is still returned.
TEST(PromptTest, EndOfInputEndsTheProgramWithStatusZero) {
  struct Case {
    std::string input;
    std::string out;
  } cases[] = {
      {"", "\n输入已结束，退出。\n"},
      {"one\n", "[one]\n输入已结束，退出。\n"},
      {std::string(65536, 'x') + "\n", "\n输入已结束，退出。\n"},
      {std::string(65535, 'x') + "\n", "[" + std::string(65535, 'x') + "]\n输入已结束，退出。\n"},
  };
  for (const auto& c : cases) {
    auto r = RunInChild(
        [] {
          // This loop never ends on its own, so only Ask's exit stops the child.
          for (;;) Print("[" + Ask() + "]");
        },
        c.input);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.status, 0);
  }
}

// The prompt is the label, the default in brackets and ": ". A blank or white-space-only answer
// yields the default, other answers come back trimmed, and an empty default shows as "[]".
TEST(PromptTest, AskWithDefault) {
  struct Case {
    std::string label, def, input, out;
  } cases[] = {
      {"  世界名称", "world", "\n", "  世界名称 [world]: <world>"},
      {"  世界名称", "world", "\u3000\n", "  世界名称 [world]: <world>"},
      {"  世界名称", "world", " my world \n", "  世界名称 [world]: <my world>"},
      {"  x", "", "\n", "  x []: <>"},
  };
  for (const auto& c : cases) {
    auto r = RunInChild([&] { Print("<" + askWithDefault(c.label, c.def) + ">"); }, c.input);
    EXPECT_EQ(r.out, c.out);
  }
}

// An empty answer gives the default silently. Zero, negative numbers, non-numbers and values past
// INT64_MAX print the invalid-input notice and also give the default.
TEST(PromptTest, AskInt) {
  const std::string invalid = "  输入无效，使用默认值。\n";
  struct Case {
    std::string input;
    std::string notice;
    int64_t want;
  } cases[] = {
      {"", "", 25565},         {"+8", "", 8},
      {"007", "", 7},          {"9223372036854775807", "", INT64_MAX},
      {"0", invalid, 25565},   {"-3", invalid, 25565},
      {"abc", invalid, 25565}, {"12abc", invalid, 25565},
      {"1.5", invalid, 25565}, {"9223372036854775808", invalid, 25565},
  };
  for (const auto& c : cases) {
    auto r =
        RunInChild([&] { Print("<" + std::to_string(askInt("  服务端口", 25565)) + ">"); }, c.input + "\n");
    EXPECT_EQ(r.out, "  服务端口 [25565]: " + c.notice + "<" + std::to_string(c.want) + ">") << c.input;
  }
}

// The message goes to standard error behind the "错误: " prefix, nothing goes to standard output,
// and the exit status is 1.
TEST(PromptTest, FatalPrintsOnStandardErrorAndExitsWithOne) {
  auto r = RunInChild([] { fatal("服务器未在运行"); });
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "错误: 服务器未在运行\n");
  EXPECT_EQ(r.status, 1);
}

}  // namespace
