// RunFiles: the folder run/ of the workspace, through which every run of the
// program finds the running server: the supervisor's lifetime lock, the start
// lock, the socket and the process record.
#pragma once

#include <string>

#include "base/fd.h"
#include "base/status.h"

/// The files of the server's supervisor, all in <workspace>/run (mode 0700).
struct RunFiles {
  std::string dir;
  std::string supervisorLock;  // locked by the supervisor for its whole life
  std::string startLock;       // locked around the check and the launch
  std::string socket;          // the supervisor's socket, owner only
  std::string record;          // server.pid: who the server and supervisor are
  std::string savingOff;       // saving-off: the supervisor that paused the server's saving
};

/// The run files of the workspace at RootDir().
RunFiles RunFilesOf(const std::string& root);

/// Creates the run directory with mode 0700.
Status EnsureRunDir(const RunFiles& files);

/// True while a supervisor holds its lock. Never takes the lock itself. A
/// lock that cannot be checked (no access) counts as held.
bool SupervisorAlive(const RunFiles& files);

/// Takes the lock on path (flock, exclusive); it is released when the
/// descriptor closes. Blocks unless nonblocking, which gives an invalid fd
/// when someone else holds it.
Result<UniqueFd> LockFile(const std::string& path, bool nonblocking);

/// The refusal when another run holds the start lock past the wait.
inline constexpr char kStartLockBusy[] = "另一个 hestrel 正在启动服务器、备份或恢复存档，请稍后再试";
/// How long a run waits for another run to let go of the start lock.
inline constexpr int kStartLockWaitMs = 3000;

/// Takes the start lock (run/start.lock, creating run/), which a start, a
/// backup and a restore hold for their whole run. Waits at most wait_ms for a
/// run that holds it (a run stopped with Ctrl-Z holds it for ever), then
/// fails with kStartLockBusy.
Result<UniqueFd> LockStart(const RunFiles& files, int wait_ms = kStartLockWaitMs);

/// Takes the supervisor's lifetime lock (waits while a previous supervisor ends).
Result<UniqueFd> LockSupervisor(const RunFiles& files);
