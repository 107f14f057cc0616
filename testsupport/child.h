// Runs a piece of the program in a forked child with its standard streams piped,
// for code that reads fd 0 or ends the process.
#pragma once

#include <functional>
#include <string>

#include "run_binary.h"

namespace testing_support {

/// Forks; the child gets `input` on standard input, runs body and exits 0
/// when body returns. Standard output and error are captured.
RunResult RunInChild(const std::function<void()>& body, const std::string& input = "");

}  // namespace testing_support
