// ConsoleInput: the command line of a console view, typed while the server's
// output goes on above it.
#pragma once

#include <histedit.h>
#include <termios.h>

#include <string>
#include <string_view>

struct LibEdit;

/// Reads the operator's command lines from standard input. On a terminal the
/// line is edited with libedit (cursor keys, history, UTF-8), and output
/// printed meanwhile goes above the line being typed, which is drawn again
/// below it. Elsewhere (a pipe, a file), or without libedit, lines are read
/// as they come, with a buffer of this object's own.
class ConsoleInput {
 public:
  enum class Event {
    None,     // nothing complete yet
    Line,     // a whole line; editing pauses until Resume
    End,      // end of input (Ctrl-D on an empty line) or a read error
    TooLong,  // a line longer than any command, dropped whole
  };

  explicit ConsoleInput(std::string prompt);
  ~ConsoleInput();
  ConsoleInput(const ConsoleInput&) = delete;
  ConsoleInput& operator=(const ConsoleInput&) = delete;

  /// The descriptor to wait on (standard input).
  int fd() const { return 0; }
  /// True when input already read holds more to hand out without waiting.
  bool Pending() const;
  /// Takes what standard input holds; call when fd() is readable or Pending().
  Event Read(std::string* line);
  /// After a Line: shows the prompt again and goes on editing.
  void Resume();
  /// Prints whole lines above the line being typed.
  void PrintAbove(std::string_view text);
  /// Leaves the line being typed (after Ctrl-C): the cursor moves below it.
  void Abandon();

 private:
  bool editing() const { return el_ != nullptr; }
  Event readPlain(std::string* line);
  Event readEdited(std::string* line);
  int cursorRow() const;

  std::string prompt_;
  // The edited mode.
  const LibEdit* lib_ = nullptr;
  EditLine* el_ = nullptr;
  History* history_ = nullptr;
  bool paused_ = false;
  termios saved_{};
  bool savedTerminal_ = false;
  std::string savedLocale_;
  // The plain mode.
  std::string buf_;
  bool eof_ = false;
  bool dropping_ = false;  // inside a line that was too long
};
