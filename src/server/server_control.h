// ServerControl: what an operator action asks of the workspace's server.
// ServerManager is the real one; action tests hand in a fake.
#pragma once

#include <chrono>

#include "base/reporter.h"
#include "base/status.h"
#include "server/save_hold.h"
#include "workspace/config.h"

class ServerControl {
 public:
  virtual ~ServerControl() = default;
  /// True while the workspace's server runs (one started by any run).
  virtual bool IsRunning() = 0;
  /// Pauses the running server's saving and returns once it has written
  /// everything out (HoldSaving); fails, with saving on, after `wait`.
  virtual Result<SaveHold> HoldSaving(std::chrono::milliseconds wait) = 0;
  /// Stops the server ("stop", then killed after its grace), telling
  /// `reporter` its steps.
  virtual Status Stop(const Config& config, Reporter& reporter) = 0;
};
