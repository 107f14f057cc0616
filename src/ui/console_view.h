// The live console view: the server's last lines, then its new ones as they
// arrive, and a line to type commands into.
#pragma once

#include <string>
#include <vector>

/// What a console view says above its lines.
struct ConsoleViewTexts {
  std::string header;  // a whole line
  std::string hint;    // a whole line
};

/// Runs the console view until the operator leaves it: an empty line, the end
/// of input or Ctrl-C (which ends only the view, never the server). Every
/// other line is sent to the server as a command; one that cannot be sent
/// gets a one-line error and the view goes on.
void RunConsoleView(const ConsoleViewTexts& texts);

/// `hestrel send`: sends the words, joined by single spaces, as one command
/// and prints the server's lines that follow it until the server has been
/// quiet for a moment (at most about two seconds). Returns the exit status;
/// errors end the program through fatal.
/// With "--wait-for TEXT" before the words it prints the lines up to the
/// first one that contains TEXT, and fails when none comes within 10 s
/// (or "--timeout SECONDS").
int RunSend(const std::vector<std::string>& args);
