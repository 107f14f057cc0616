// ServerControl: what an operator action asks of the workspace's server.
// ServerManager is the real one; action tests hand in a fake.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/reporter.h"
#include "base/status.h"
#include "server/save_hold.h"
#include "workspace/config.h"

/// What the workspace's server is doing, as the status views tell it.
struct ServerState {
  enum class Kind {
    Stopped,     // no server (IsRunning false)
    Running,     // its process runs
    Restarting,  // it crashed; its supervisor starts it again in restartIn
    Exited,      // its process has just ended; its supervisor has not decided yet
  };
  Kind kind = Kind::Stopped;
  std::optional<pid_t> pid;        // Running: the process, when known
  std::chrono::seconds restartIn{0};  // Restarting
};

/// What the status views say while the server's process has ended and its
/// supervisor has not yet decided between a restart and its own end.
inline constexpr char kServerExited[] = "服务器进程已退出，正在处理";

class ServerControl {
 public:
  virtual ~ServerControl() = default;
  /// True while the workspace's server runs (one started by any run).
  virtual bool IsRunning() = 0;
  /// What the server is doing (IsRunning, a crash restart's pause, a process
  /// just ended). Opens no connection.
  virtual ServerState State() = 0;
  /// Pauses the running server's saving and returns once it has written
  /// everything out (HoldSaving); fails, with saving on, after `wait`.
  virtual Result<SaveHold> HoldSaving(std::chrono::milliseconds wait) = 0;
  /// Launches the server through a new supervisor and returns once it runs
  /// or has failed; what finishing a restore cut short did goes to `reporter`.
  virtual Status Start(const Config& config, Reporter& reporter) = 0;
  /// Writes one line to the server's console; a line that is not one
  /// command (CheckCommand) is refused and nothing is sent.
  virtual Status SendCommand(std::string_view line) = 0;
  /// Stops the server ("stop", then killed after its grace), telling
  /// `reporter` its steps.
  virtual Status Stop(const Config& config, Reporter& reporter) = 0;
  /// Asks for a countdown ("stop <seconds>"); a server without one refuses.
  virtual Status Countdown(std::string_view request) {
    (void)request;
    return Status::Error("不支持倒计时");
  }
  /// The console lines that arrived after `*mark` (0: from the first this
  /// run holds), oldest first; `*mark` moves to the newest. Lines pushed out
  /// of this run's window are not among them.
  virtual std::vector<std::string> ConsoleAfter(uint64_t* mark) {
    (void)mark;
    return {};
  }
};
