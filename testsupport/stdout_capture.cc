/*
 * Points descriptor 1 at a file in the object's own temporary directory for its lifetime, and
 * restores the duplicated original on destruction.
 */
#include "stdout_capture.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>

namespace testing_support {

StdoutCapture::StdoutCapture() {
  // Flushing first keeps text buffered by stdio on the right side of each swap.
  std::fflush(stdout);
  saved_ = ::dup(STDOUT_FILENO);
  int fd = ::open((dir_ / "stdout").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (saved_ < 0 || fd < 0) ADD_FAILURE() << "cannot capture standard output";
  ::dup2(fd, STDOUT_FILENO);
  ::close(fd);
}

StdoutCapture::~StdoutCapture() {
  std::fflush(stdout);
  ::dup2(saved_, STDOUT_FILENO);
  ::close(saved_);
}

std::string StdoutCapture::text() const { return ReadText(dir_ / "stdout").value_or(""); }

}  // namespace testing_support
