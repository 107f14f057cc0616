// Runs a piece of the program in a forked child with its standard streams
// redirected, for code that reads fd 0 or ends the process.
#pragma once

#include <linux/capability.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <functional>
#include <string>

#include "run_forked.h"

namespace testing_support {

/// RunForked with the input last, for bodies that need none.
inline ForkResult RunInChild(const std::function<void()>& body, const std::string& input = "") {
  return RunForked(input, body);
}

/// Drops every capability of the calling process, so that root is held to
/// the permission bits like any other user (for a child: tests run as root).
inline bool DropCapabilities() {
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[2] = {};
  return ::syscall(SYS_capset, &header, data) == 0;
}

}  // namespace testing_support
