// Runs the built hestrel binary (or any program) with piped input and captures its output.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace testing_support {

struct RunResult {
  std::string out;
  std::string err;
  int status = -1;  // exit status, or 128 + signal number
};

struct RunOptions {
  std::string input;                                      // written to standard input, then closed
  std::map<std::string, std::optional<std::string>> env;  // set (or unset with nullopt) for the child
  std::string cwd;                                        // working directory; empty keeps ours
  int timeout_seconds = 120;                              // killed after this
};

/// Runs the program with the arguments (argv[0] is the program) and waits for it.
RunResult RunProgram(const std::vector<std::string>& argv, const RunOptions& options = {});

/// Runs the built hestrel with the given arguments.
RunResult RunHestrel(const std::vector<std::string>& args, const RunOptions& options = {});

/// The path of the built hestrel binary.
std::string HestrelBinary();

}  // namespace testing_support
