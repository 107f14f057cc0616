// ServerLink: how every run of the program talks to the supervisor that owns
// the workspace's server: the socket and its framed messages (the process
// record is in server/server_record.h, the files and locks of run/ in
// workspace/run_files.h).
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/fd.h"
#include "base/status.h"
#include "server/server_record.h"
#include "workspace/run_files.h"

/// The version of the conversation on the socket. A supervisor outlives an
/// upgrade of the program, so a run opens every connection with Hello and
/// its version; the supervisor answers Hello with its own and refuses a run
/// that said another. A run from before versions, which sends no Hello,
/// speaks the same frames otherwise and is served. A supervisor from before
/// versions closes the connection at the Hello; its process record carries
/// no version.
inline constexpr int64_t kLinkVersion = 2;

/// What a run is told, and tells, when the other end speaks another version.
inline constexpr char kOtherLinkVersion[] =
    "服务器由另一版本的 hestrel 启动，无法连接其控制台：请用启动它的版本关闭服务器，"
    "或先关闭服务器（hestrel stop）再用当前版本重新启动";

/// Message kinds on the socket. A run sends Hello and one request per connection.
enum class FrameType : char {
  Hello = 'V',     // first request: "<version>"; reply: Hello "<the supervisor's version>"
  Attach = 'A',    // request: "<supervisor id> <last seq>"; reply: State, lines, Sync, then live
  Command = 'C',   // request: one console line; reply: Ok or Fail
  Kill = 'K',      // request: kill the server; reply: Ok
  State = 'S',     // "<supervisor id> <pid or 0 when ended>"
  Line = 'L',      // 8 bytes little-endian running number, then the line
  Sync = 'Y',      // end of the replayed lines
  Exit = 'E',      // the server has exited; no more frames follow
  SaveHold = 'H',  // request: time-out in ms; saving off and flushed, reply Ok or Fail; the
                   // connection then holds saving off until it closes or sends Release
  Release = 'R',   // request on a SaveHold connection: saving back on; reply Ok or Fail
  Countdown = 'T',  // request: "stop <seconds>", "restart <seconds>" or "cancel"; reply Ok or Fail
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
/// The Hello frame a run sends first, in the same write as its request: the
/// answer to it comes before the reply (ReadHello).
std::string EncodeHello();
/// Reads the supervisor's answer to the hello: ok for a supervisor of our
/// version; kOtherLinkVersion for another version, or for one from before
/// versions (it closes the connection at the hello, and its record names no
/// version); else an error.
Status ReadHello(FrameReader* reader, const RunFiles& files);
/// Creates the listening socket (owner only), replacing a stale one.
Result<UniqueFd> ListenSupervisor(const RunFiles& files);

/// The error of a request whose supervisor holds its lock but cannot be
/// reached (socket gone, not answering, or it refused us).
inline constexpr const char kConsoleUnreachable[] = "无法连接服务器控制台";

/// What to tell of a failed ConnectSupervisor: kOtherLinkVersion, or else
/// kConsoleUnreachable.
std::string UnreachableText(const Status& connected);

/// One request and its single reply (Command, Kill). A connection that fails
/// gives kConsoleUnreachable, a supervisor of another version kOtherLinkVersion.
Status Request(const RunFiles& files, FrameType type, std::string_view payload);
