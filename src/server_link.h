// ServerLink: how every run of the program finds and talks to the
// supervisor that owns the workspace's server (files under run/, the lock
// that shows it is alive, the socket and its framed messages).
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "fd.h"
#include "status.h"

/// The files of the server's supervisor, all in <workspace>/run (mode 0700).
struct RunFiles {
  std::string dir;
  std::string supervisorLock;  // locked by the supervisor for its whole life
  std::string startLock;       // locked around the check and the launch
  std::string socket;          // the supervisor's socket, owner only
  std::string record;          // server.pid: who the server and supervisor are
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

/// The identity of a running server and of its supervisor.
struct ServerRecord {
  pid_t pid = 0;
  uint64_t start = 0;  // kernel start time of the server process
  pid_t supervisor = 0;
  uint64_t supervisorStart = 0;
  std::string boot;  // boot id: start times only compare within one boot
};

std::string EncodeRecord(const ServerRecord& record);
std::optional<ServerRecord> DecodeRecord(std::string_view text);
/// The record in the run directory, or nullopt when missing or unreadable.
std::optional<ServerRecord> ReadRecord(const RunFiles& files);

/// True when the record's server process is alive and is the same process
/// (same boot, same start time, working in serversDir), not a later one that
/// reused its id.
bool RecordedServerAlive(const ServerRecord& record, const std::string& serversDir);

/// Message kinds on the socket. A run sends one request per connection.
enum class FrameType : char {
  Attach = 'A',   // request: "<supervisor id> <last seq>"; reply: State, lines, Sync, then live
  Command = 'C',  // request: one console line; reply: Ok or Fail
  Kill = 'K',     // request: kill the server; reply: Ok
  State = 'S',    // "<supervisor id> <pid or 0 when ended>"
  Line = 'L',     // 8 bytes little-endian running number, then the line
  Sync = 'Y',     // end of the replayed lines
  Exit = 'E',     // the server has exited; no more frames follow
  Ok = 'O',
  Fail = 'F',  // payload: the error message
};

/// The largest payload a frame may carry (one line of at most 1 MiB and its number).
constexpr size_t kMaxFramePayload = (1u << 20) + 64;

/// One frame: type byte, payload length (4 bytes little-endian), payload.
std::string EncodeFrame(FrameType type, std::string_view payload);
/// A Line frame.
std::string EncodeLineFrame(uint64_t seq, std::string_view line);
/// Splits a Line frame's payload.
bool DecodeLinePayload(std::string_view payload, uint64_t* seq, std::string* line);

/// Reads frames from a socket.
class FrameReader {
 public:
  explicit FrameReader(int fd) : fd_(fd) {}
  enum class Outcome { Frame, End, Error };
  /// Blocks for the next frame.
  Outcome Next(FrameType* type, std::string* payload);

 private:
  int fd_;
  std::string buf_;
  size_t start_ = 0;
};

/// Takes complete frames out of bytes that arrive piecewise (non-blocking readers).
/// False once the bytes cannot be a frame stream.
bool TakeFrame(std::string* bytes, FrameType* type, std::string* payload, bool* complete);

/// Writes all bytes to a socket, never raising SIGPIPE.
Status SendAll(int fd, std::string_view data);

/// Connects to the supervisor's socket; reads and writes time out after
/// timeout_ms (0: never).
Result<UniqueFd> ConnectSupervisor(const RunFiles& files, int timeout_ms);
/// Creates the listening socket (owner only), replacing a stale one.
Result<UniqueFd> ListenSupervisor(const RunFiles& files);

/// The error of a request whose supervisor holds its lock but cannot be
/// reached (socket gone, not answering, or it refused us).
inline constexpr const char kConsoleUnreachable[] = "无法连接服务器控制台";

/// One request and its single reply (Command, Kill). A connection that fails
/// gives kConsoleUnreachable.
Status Request(const RunFiles& files, FrameType type, std::string_view payload);
