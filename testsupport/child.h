// Runs a piece of the program in a forked child with its standard streams
// redirected, for code that reads fd 0 or ends the process.
#pragma once

#include <functional>
#include <string>

#include "run_forked.h"

namespace testing_support {

/// RunForked with the input last, for bodies that need none.
inline ForkResult RunInChild(const std::function<void()>& body, const std::string& input = "") {
  return RunForked(input, body);
}

}  // namespace testing_support
