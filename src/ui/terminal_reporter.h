// TerminalReporter: an action's reports on the terminal, as the menu and the
// subcommands show them.
#pragma once

#include <string_view>

#include "base/reporter.h"

class TerminalReporter : public Reporter {
 public:
  struct Options {
    bool steps = true;          ///< show the steps ("  备份到 ...", "    复制 ...")
    bool progress = false;      ///< show the progress line of long copies and downloads
    bool download = false;      ///< the progress is a download's ("下载中 ..."), not a copy's
    bool notesToError = false;  ///< notes go to standard error, unindented (scripts, cron)
  };
  TerminalReporter() = default;
  explicit TerminalReporter(Options options) : options_(options) {}

  void Step(std::string_view text, int depth) override;
  void Detail(std::string_view text, int depth) override { Step(text, depth); }
  void Note(std::string_view text) override;
  void Progress(uint64_t done, uint64_t total, double seconds) override;
  void EndProgress() override;
  /// Asks on the terminal: "[y/N]: " (y or Y is yes), or with `typeYes`
  /// "输入 yes 确认: " (only yes is yes).
  bool Confirm(std::string_view question, bool typeYes) override;

 private:
  Options options_;
};

/// A subcommand's reporting: no steps, notes on standard error, progress on
/// a terminal.
TerminalReporter::Options ScriptOptions();
