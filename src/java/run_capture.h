// Running a command to its end with its standard output and error captured together.
#pragma once

#include <string>
#include <vector>

#include "base/status.h"

/// What a captured command left behind: everything it wrote, and how it ended.
struct CaptureResult {
  std::string output;  // standard output and standard error, in the order written
  Status status;       // start failure or non-zero exit; the output is kept either way
};

/// Runs the program (looked up on the search path when the name has no "/")
/// with the arguments and waits for it, without a time limit. The child
/// inherits the environment and the current directory, reads an empty
/// standard input, writes both output streams into one pipe, and inherits
/// none of our other descriptors.
CaptureResult runCapture(const std::string& name, const std::vector<std::string>& args);
