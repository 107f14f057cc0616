/*
 * Swaps descriptor 1 for a temporary file and descriptor 0 for a pipe. Each keeps a close-on-exec
 * copy of the original above 2, so that the destructor can put it back.
 */
#include "stdio_redirect.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <thread>

#include "base/fs.h"
#include "workspace.h"

namespace testing_support {

CapturedStdout::CapturedStdout() {
  const char* base = std::getenv("TMPDIR");
  path_ = std::string(base && *base ? base : "/tmp") + "/hestrel-stdout-XXXXXX";
  // mkostemp replaces the XXXXXX in path_ in place, which is why the name is built first.
  int fd = ::mkostemp(path_.data(), O_CLOEXEC);
  if (fd < 0) {
    ADD_FAILURE() << "mkostemp failed";
    return;
  }
  // The copy goes to descriptor 3 or higher, so it can never land on 0, 1 or 2.
  saved_ = ::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
  ::dup2(fd, STDOUT_FILENO);
  ::close(fd);
}

CapturedStdout::~CapturedStdout() {
  Stop();
  ::unlink(path_.c_str());
}

std::string CapturedStdout::Text() const { return ReadText(path_).value_or(""); }

bool CapturedStdout::WaitFor(std::string_view text, std::chrono::milliseconds timeout) const {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  // Each 20 ms round reads the whole file again.
  while (Text().find(text) == std::string::npos) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

std::string CapturedStdout::Stop() {
  // A saved_ of -1 marks the restore as done, so the destructor's second Stop only reads the file.
  if (saved_ >= 0) {
    ::dup2(saved_, STDOUT_FILENO);
    ::close(saved_);
    saved_ = -1;
  }
  return Text();
}

PipedStdin::PipedStdin() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "pipe2 failed";
    return;
  }
  saved_ = ::fcntl(STDIN_FILENO, F_DUPFD_CLOEXEC, 3);
  ::dup2(fds[0], STDIN_FILENO);
  ::close(fds[0]);
  writer_ = fds[1];
}

PipedStdin::~PipedStdin() {
  Close();
  if (saved_ >= 0) {
    ::dup2(saved_, STDIN_FILENO);
    ::close(saved_);
  }
}

void PipedStdin::Write(std::string_view text) {
  if (writer_ >= 0 && !WriteAll(writer_, text, "standard input").ok())
    ADD_FAILURE() << "write to standard input failed";
}

void PipedStdin::Close() {
  if (writer_ >= 0) ::close(writer_);
  writer_ = -1;
}

}  // namespace testing_support
