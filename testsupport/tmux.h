// TmuxSession: drives a program in a real terminal (a private tmux server) for tests.
#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "workspace.h"

namespace testing_support {

/// One tmux server of its own (a fresh socket name), with one session whose
/// single pane runs the given command. The pane stays after the command ends,
/// so its last screen can still be read. The server is killed when the object
/// dies.
class TmuxSession {
 public:
  struct Options {
    std::map<std::string, std::string> env;  // set for the command
    std::string cwd;                         // working directory; empty keeps ours
    int width = 160;
    int height = 50;
  };

  /// Starts the command (argv[0] looked up on the search path).
  explicit TmuxSession(const std::vector<std::string>& argv) : TmuxSession(argv, Options{}) {}
  TmuxSession(const std::vector<std::string>& argv, const Options& options);
  ~TmuxSession();
  TmuxSession(const TmuxSession&) = delete;
  TmuxSession& operator=(const TmuxSession&) = delete;

  /// False when tmux could not start the session.
  bool ok() const { return ok_; }

  /// Types the text as it is (no key names).
  void Type(const std::string& text);
  /// Presses keys given by tmux key names, such as "Enter" or "C-c".
  void Press(const std::vector<std::string>& keys);
  /// Types the text and presses Enter.
  void TypeLine(const std::string& text);

  /// Everything the pane shows and has scrolled away, wrapped lines joined.
  std::string Capture() const;

  /// Waits until the pane holds the text at least `times` times; false on timeout.
  bool WaitFor(const std::string& text, int times = 1,
               std::chrono::milliseconds timeout = std::chrono::seconds(15)) const;

  /// Waits until the command has ended; its exit status, or nullopt on timeout.
  std::optional<int> WaitForExit(std::chrono::milliseconds timeout = std::chrono::seconds(15)) const;

  /// How often the text occurs in the pane now.
  int Count(const std::string& text) const;

 private:
  std::string tmux(const std::vector<std::string>& args, int* status = nullptr) const;
  std::string statusFile() const;

  TempDir dir_;
  std::string socket_;      // the name given to -L
  std::string socketPath_;  // the file tmux made for it
  bool ok_ = false;
};

/// Quotes one word for the POSIX shell.
std::string ShellQuote(const std::string& word);

}  // namespace testing_support
