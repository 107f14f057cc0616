// ServerProcess: launching a child program detached from our terminal, and
// telling a live process apart from one that merely reuses its id.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/fd.h"
#include "base/spawn.h"
#include "base/status.h"
#include "workspace/config.h"

/// The program, arguments and working directory the server runs with.
struct LaunchCommand {
  std::string program;            // looked up on PATH when it has no '/'
  std::vector<std::string> args;  // without the program name
  std::string dir;
};

/// java -Xms<min> -Xmx<max> -XX:+UseG1GC -XX:MaxGCPauseMillis=200 -jar <jar> nogui, in the servers directory.
LaunchCommand BuildLaunchCommand(const Config& config);

/// A launched server: its id, a pidfd that names exactly this process, our
/// end of its standard input and the read end of its merged output.
class ServerProcess {
 public:
  /// Launches with a pipe on standard input and one pipe for standard output
  /// and standard error, detached (Spawn). env as for SpawnOptions.
  static Result<std::unique_ptr<ServerProcess>> Launch(const LaunchCommand& command,
                                                       std::optional<std::vector<std::string>> env);

  pid_t pid() const { return pid_; }
  /// A descriptor that becomes readable when the process exits; -1 without pidfds.
  int pidfd() const { return pidfd_.get(); }
  /// Our end of the server's standard input (non-blocking).
  int input() const { return input_.get(); }
  /// Gives the read end of the merged output to the caller.
  UniqueFd TakeOutput() { return std::move(output_); }

  /// Sends SIGKILL to this process unless its exit has been collected.
  /// Through the pidfd where the kernel has them, so a process that reused
  /// the id is never hit; callers also serialise Kill with Reap.
  void Kill();
  /// True once the process has exited (without collecting it).
  bool Exited();
  /// Waits until the process has exited, leaving it to be collected.
  void WaitExit();
  /// Collects the exit of a process that WaitExit saw end; its wait status.
  int Reap();
  /// True once Reap has collected the exit.
  bool Collected() const { return collected_.load(); }

 private:
  ServerProcess() = default;

  pid_t pid_ = -1;
  UniqueFd pidfd_;
  UniqueFd input_;
  UniqueFd output_;
  std::atomic<bool> collected_{false};
};

/// What /proc/PID/stat says of a process this code needs.
struct ProcessStat {
  char state = '?';    // 'R', 'S', 'Z' (ended, not yet collected), ...
  uint64_t start = 0;  // clock ticks after boot
};

/// The process's /proc/PID/stat, or nullopt when no such process exists.
std::optional<ProcessStat> ReadProcessStat(pid_t pid);

/// The kernel's start time of the process (clock ticks after boot), or
/// nullopt when no such process exists.
std::optional<uint64_t> ProcessStartTime(pid_t pid);
/// How many whole seconds the process has run (its start time against
/// /proc/uptime), or nullopt when no such process exists.
std::optional<int64_t> ProcessAge(pid_t pid);

/// This boot's identity (/proc/sys/kernel/random/boot_id), "" when unknown.
std::string BootId();

/// pidfd_open(2); -1 with errno on failure. The descriptor is close-on-exec.
int PidfdOpen(pid_t pid);
/// pidfd_send_signal(2); 0 or -1 with errno.
int PidfdSignal(int pidfd, int sig);

/// A pidfd for pid when that process is alive and started at `start`; the
/// check comes after the pidfd is opened, so the descriptor cannot name a
/// later process that reused the id. Invalid otherwise.
UniqueFd OpenProcessIfSame(pid_t pid, uint64_t start);
