/*
 * Builds "<op> <path>: <reason>" from an errno value, leaving out the path and its space when it
 * is empty, so FromErrno("dup", "", EBADF) gives "dup: " followed by the strerror text.
 */
#include "base/status.h"

#include <cstring>

Status Status::FromErrno(std::string_view op, std::string_view path, int err) {
  std::string msg(op);
  if (!path.empty()) {
    msg += ' ';
    msg += path;
  }
  msg += ": ";
  msg += std::strerror(err);
  return Error(std::move(msg));
}
