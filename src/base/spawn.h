// Spawn: starting a child program through posix_spawn, every step checked.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/status.h"

/// What a child gets besides its program and arguments.
struct SpawnOptions {
  /// Descriptors to place in the child: {ours, the child's number}. No other
  /// descriptor of ours reaches the child.
  std::vector<std::pair<int, int>> fds;
  /// The child's environment; nullopt inherits ours.
  std::optional<std::vector<std::string>> env;
  /// argv[0] for the child; empty uses the program.
  std::string arg0;
  /// The child's working directory; empty keeps ours.
  std::string dir;
  /// Detached: a new session (terminal signals never reach it) and every
  /// signal at its default. Otherwise only SIGPIPE, which we ignore, is reset.
  /// No signal is blocked in the child either way.
  bool detach = false;
};

/// Starts program (looked up on PATH when it has no '/') with args (without
/// the program name). Returns the child's id, or the error of the launch,
/// "exec <program>: <reason>", also when a step of preparing it fails.
Result<pid_t> Spawn(const std::string& program, const std::vector<std::string>& args,
                    const SpawnOptions& options);
