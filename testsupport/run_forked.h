// Runs a piece of the program in a forked child with piped input and captured output.
#pragma once

#include <functional>
#include <string>

namespace testing_support {

struct ForkResult {
  std::string out;
  std::string err;
  int status = -1;        // exit status, or 128 + signal number
  bool returned = false;  // the function returned instead of ending the process
};

/// Forks; the child reads `input` on standard input, writes standard output
/// and error into files, and runs `fn`. Code that ends the process itself
/// (the prompt reader at end of input, the fatal exit) ends only the child.
/// The parent must not have read standard input through the prompt reader.
ForkResult RunForked(const std::string& input, const std::function<void()>& fn);

}  // namespace testing_support
