// Reporter: how an operator action tells the operator what it does, whatever
// the front end (the menu, a subcommand, the web panel). Actions and the
// layers below them report through it and never print.
#pragma once

#include <cstdint>
#include <string_view>

class Reporter {
 public:
  virtual ~Reporter() = default;
  /// A step of the action begins ("备份到 ..."). Depth 0 is a step of the
  /// action itself, 1 a part of one ("复制 world ...").
  virtual void Step(std::string_view text, int depth = 0) {
    (void)text;
    (void)depth;
  }
  /// A step of the work's detail (where a backup goes, which folder is being
  /// copied): a terminal shows it as a step, a page may leave it out.
  virtual void Detail(std::string_view text, int depth = 0) {
    (void)text;
    (void)depth;
  }
  /// Something the operator should read that does not change the outcome
  /// ("注意: ...", what a recovery moved aside).
  virtual void Note(std::string_view text) { (void)text; }
  /// How far a long copy has come: `done` of `total` bytes, `seconds` since
  /// it began. Called at most four times a second, once it has run half a
  /// second.
  virtual void Progress(uint64_t done, uint64_t total, double seconds) {
    (void)done;
    (void)total;
    (void)seconds;
  }
  /// The copy whose progress was shown is over (before any other report).
  virtual void EndProgress() {}
  /// A question before the action goes on; true for yes. `typeYes`: the
  /// answer must be the typed word yes (a step that cannot be taken back).
  virtual bool Confirm(std::string_view question, bool typeYes = false) {
    (void)question;
    (void)typeYes;
    return false;
  }
};

/// A reporter that shows nothing and answers every question with no.
inline Reporter& QuietReporter() {
  static Reporter quiet;
  return quiet;
}
