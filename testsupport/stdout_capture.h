// Captures what the process writes to its standard output descriptor.
#pragma once

#include <string>

#include "workspace.h"

namespace testing_support {

/// Sends file descriptor 1 to a temporary file for the object's life; text()
/// gives what was written so far.
class StdoutCapture {
 public:
  StdoutCapture();
  ~StdoutCapture();
  StdoutCapture(const StdoutCapture&) = delete;
  StdoutCapture& operator=(const StdoutCapture&) = delete;
  std::string text() const;

 private:
  TempDir dir_;
  int saved_ = -1;
};

}  // namespace testing_support
