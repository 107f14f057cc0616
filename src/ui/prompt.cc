/*
 * Reads operator answers from standard input through one shared LineReader and trims them. Running
 * out of input ends the program with status 0. askWithDefault and askInt add a default and
 * validation on top of Ask. fatal and ExitProgram end the process directly.
 */
#include "ui/prompt.h"

#include <unistd.h>

#include <cstdlib>

#include "base/line_reader.h"
#include "base/output.h"
#include "base/text.h"

namespace {

constexpr size_t kPromptBuffer = 65536;

LineReader& promptReader() {
  // Created on first use and never destroyed: read-ahead stays for later prompts.
  static LineReader* reader = new LineReader(STDIN_FILENO, kPromptBuffer, kPromptBuffer);
  return *reader;
}

}  // namespace

void ExitProgram(int status) { std::exit(status); }

std::string Ask() {
  std::string line;
  // Any outcome other than a complete line ends the program here, so callers of Ask never see end
  // of input.
  if (promptReader().Next(&line) != LineReader::Outcome::Line) {
    Print("\n输入已结束，退出。\n");
    ExitProgram(0);
  }
  return std::string(TrimSpace(line));
}

std::string askWithDefault(std::string_view label, std::string_view def) {
  Print(std::string(label) + " [" + std::string(def) + "]: ");
  std::string answer = Ask();
  // Only an empty answer takes the default. Any other text is returned as typed.
  if (answer.empty()) return std::string(def);
  return answer;
}

int64_t askInt(std::string_view label, int64_t def) {
  Print(std::string(label) + " [" + std::to_string(def) + "]: ");
  std::string answer = Ask();
  if (answer.empty()) return def;
  // Only a positive value is accepted. With def 2, an answer of "0", "-5" or "abc" prints the
  // notice and returns 2.
  if (auto v = ParseInt64(answer); v && *v > 0) return *v;
  Print("  输入无效，使用默认值。\n");
  return def;
}

void fatal(std::string_view message) {
  PrintErr("错误: " + std::string(message) + "\n");
  ExitProgram(1);
}
