/*
 * Prints an action's reports on the terminal as the Options flags choose: steps indented by depth,
 * notes, a progress line redrawn in place by its leading carriage return until EndProgress ends it
 * with a newline, and questions answered through Ask. ScriptOptions gives the subcommands'
 * settings.
 */
#include "ui/terminal_reporter.h"

#include <unistd.h>

#include <algorithm>
#include <cinttypes>
#include <string>

#include "base/output.h"
#include "net/download.h"
#include "ui/prompt.h"

void TerminalReporter::Step(std::string_view text, int depth) {
  if (options_.steps) Print(std::string(depth > 0 ? "    " : "  ") + std::string(text) + "\n");
}

void TerminalReporter::Note(std::string_view text) {
  if (options_.notesToError)
    PrintErr(std::string(text) + "\n");
  else
    Print("  " + std::string(text) + "\n");
}

void TerminalReporter::Progress(uint64_t done, uint64_t total, double seconds) {
  if (!options_.progress) return;
  if (options_.download) return Print(progressLine(static_cast<int64_t>(done), static_cast<int64_t>(total), seconds));
  double mb = static_cast<double>(done) / 1048576;
  // A zero total shows 100% instead of dividing by zero; e.g. 524288000 of 1048576000 bytes shows
  // 50.0% (500/1000 MB), and the 0.0001 added to seconds keeps the rate finite at zero elapsed
  // time.
  double percent = total ? static_cast<double>(done) / static_cast<double>(total) * 100 : 100;
  Print(Sprintf("\r  复制中 %5.1f%% (%" PRIu64 "/%" PRIu64 " MB, %.1f MB/s)   ", std::min(percent, 100.0),
                done / 1048576, total / 1048576, mb / (seconds + 0.0001)));
}

void TerminalReporter::EndProgress() {
  if (options_.progress) Print("\n");
}

bool TerminalReporter::Confirm(std::string_view question, bool typeYes) {
  Print("  " + std::string(question) + (typeYes ? " 输入 yes 确认: " : " [y/N]: "));
  std::string answer = Ask();
  return typeYes ? answer == "yes" : answer == "y" || answer == "Y";
}

TerminalReporter::Options ScriptOptions() {
  return {.steps = false, .progress = ::isatty(STDOUT_FILENO) == 1, .notesToError = true};
}
