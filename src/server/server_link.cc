/*
 * Frames the traffic between a run and the supervisor over a Unix socket: a type byte, a 4-byte
 * little-endian length, then the payload, with Line payloads led by an 8-byte little-endian
 * sequence number. FrameReader blocks on recv and hands out whole frames, while TakeFrame serves
 * callers that gather bytes themselves. ConnectSupervisor and ListenSupervisor reach the socket by
 * a path through the run directory's descriptor. Request shows the order a client keeps: connect,
 * send Hello and the request in one write, read the Hello answer, then the one reply.
 */
#include "server/server_link.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "base/fs.h"
#include "base/text.h"
#include "server/server_process.h"

std::string EncodeFrame(FrameType type, std::string_view payload) {
  std::string out;
  out.reserve(5 + payload.size());
  out += static_cast<char>(type);
  uint32_t n = static_cast<uint32_t>(payload.size());
  // The length goes low byte first: a 300-byte payload (0x12C) gives 0x2C, 0x01, 0x00, 0x00.
  for (int k = 0; k < 4; ++k) out += static_cast<char>((n >> (8 * k)) & 0xff);
  out.append(payload);
  return out;
}

std::string EncodeLineFrame(uint64_t seq, std::string_view line) {
  std::string payload;
  payload.reserve(8 + line.size());
  for (int k = 0; k < 8; ++k) payload += static_cast<char>((seq >> (8 * k)) & 0xff);
  payload.append(line);
  return EncodeFrame(FrameType::Line, payload);
}

bool DecodeLinePayload(std::string_view payload, uint64_t* seq, std::string* line) {
  // A payload shorter than the 8-byte number is refused; an empty line after the number is
  // accepted.
  if (payload.size() < 8) return false;
  uint64_t v = 0;
  for (int k = 0; k < 8; ++k) v |= static_cast<uint64_t>(static_cast<unsigned char>(payload[k])) << (8 * k);
  *seq = v;
  line->assign(payload.substr(8));
  return true;
}

bool TakeFrame(std::string* bytes, FrameType* type, std::string* payload, bool* complete) {
  *complete = false;
  // Fewer than 5 bytes is not an error: it returns true with *complete false, so the caller keeps
  // the bytes and waits for more.
  if (bytes->size() < 5) return true;
  uint32_t n = 0;
  for (int k = 0; k < 4; ++k)
    n |= static_cast<uint32_t>(static_cast<unsigned char>((*bytes)[1 + k])) << (8 * k);
  // The length is checked before waiting for the payload, so a corrupt header fails at once
  // instead of buffering bytes that can never form a frame.
  if (n > kMaxFramePayload) return false;
  if (bytes->size() < 5 + static_cast<size_t>(n)) return true;
  *type = static_cast<FrameType>((*bytes)[0]);
  payload->assign(*bytes, 5, n);
  bytes->erase(0, 5 + static_cast<size_t>(n));
  *complete = true;
  return true;
}

FrameReader::Outcome FrameReader::Next(FrameType* type, std::string* payload) {
  for (;;) {
    // Unread bytes run from start_ to the end of buf_. Taken frames only advance start_, and the
    // erase happens once before the next recv, so several frames from one read cost one erase.
    size_t avail = buf_.size() - start_;
    if (avail >= 5) {
      uint32_t n = 0;
      for (int k = 0; k < 4; ++k)
        n |= static_cast<uint32_t>(static_cast<unsigned char>(buf_[start_ + 1 + k])) << (8 * k);
      if (n > kMaxFramePayload) return Outcome::Error;
      if (avail >= 5 + static_cast<size_t>(n)) {
        *type = static_cast<FrameType>(buf_[start_]);
        payload->assign(buf_, start_ + 5, n);
        start_ += 5 + static_cast<size_t>(n);
        return Outcome::Frame;
      }
    }
    if (start_ > 0) {
      buf_.erase(0, start_);
      start_ = 0;
    }
    char chunk[65536];
    ssize_t r = ::recv(fd_, chunk, sizeof chunk, 0);
    if (r > 0) {
      buf_.append(chunk, static_cast<size_t>(r));
      continue;
    }
    // The peer closed; any partial frame still in buf_ is dropped.
    if (r == 0) return Outcome::End;
    if (errno == EINTR) continue;
    // Any failure other than EINTR gives Error, including a receive time-out set by setTimeouts.
    return Outcome::Error;
  }
}

Status SendAll(int fd, std::string_view data) {
  while (!data.empty()) {
    // With MSG_NOSIGNAL, a closed peer gives an EPIPE error instead of SIGPIPE.
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Status::FromErrno("send", "", errno);
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

namespace {

// The socket is named through the run directory's descriptor, so a deep
// workspace path never exceeds the short limit of a socket address.
struct SocketAddress {
  UniqueFd dir;
  sockaddr_un addr{};
  socklen_t len = 0;
};

Result<SocketAddress> socketAddress(const RunFiles& files) {
  SocketAddress a;
  a.dir.reset(::open(files.dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!a.dir.valid()) return Status::FromErrno("open", files.dir, errno);
  // The directory descriptor must stay open until connect or bind uses this path, which is why it
  // travels in SocketAddress.
  std::string path = "/proc/self/fd/" + std::to_string(a.dir.get()) + "/" + BaseName(files.socket);
  a.addr.sun_family = AF_UNIX;
  std::memcpy(a.addr.sun_path, path.c_str(), path.size() + 1);
  // The length counts the terminating NUL, which is copied along with the path.
  a.len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size() + 1);
  return a;
}

void setTimeouts(int fd, int timeout_ms) {
  // For example, 10500 ms gives 10 s and 500000 µs; 0 gives a zero timeval, which means no
  // time-out.
  timeval tv{timeout_ms / 1000, (timeout_ms % 1000) * 1000};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

}  // namespace

std::string EncodeHello() { return EncodeFrame(FrameType::Hello, std::to_string(kLinkVersion)); }

Status ReadHello(FrameReader* reader, const RunFiles& files) {
  FrameType type;
  std::string payload;
  if (reader->Next(&type, &payload) == FrameReader::Outcome::Frame) {
    if (type == FrameType::Hello && ParseInt64(payload) == kLinkVersion) return {};
    return Status::Error(kOtherLinkVersion);
  }
  // No answer: a supervisor from before versions closes at the Hello, one of
  // ours may be out of descriptors or stopped; its record tells them apart.
  std::optional<ServerRecord> record = ReadRecord(files);
  // A record whose link differs from kLinkVersion marks the silence as a version mismatch, not a
  // lost connection.
  if (record && record->link != kLinkVersion) return Status::Error(kOtherLinkVersion);
  return Status::Error("连接已断开");
}

Result<UniqueFd> ConnectSupervisor(const RunFiles& files, int timeout_ms) {
  Result<SocketAddress> a = socketAddress(files);
  if (!a.ok()) return a.status();
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return Status::FromErrno("socket", "", errno);
  setTimeouts(fd.get(), timeout_ms);
  while (::connect(fd.get(), reinterpret_cast<sockaddr*>(&a->addr), a->len) != 0) {
    if (errno != EINTR) return Status::FromErrno("connect", files.socket, errno);
  }
  if (timeout_ms == 0) setTimeouts(fd.get(), 0);
  return fd;
}

std::string UnreachableText(const Status& connected) {
  // The message text is compared, so only ReadHello's version error passes through; every other
  // failure reads as unreachable.
  return connected.message() == kOtherLinkVersion ? kOtherLinkVersion : kConsoleUnreachable;
}

Result<UniqueFd> ListenSupervisor(const RunFiles& files) {
  Result<SocketAddress> a = socketAddress(files);
  if (!a.ok()) return a.status();
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd.valid()) return Status::FromErrno("socket", "", errno);
  ::unlink(files.socket.c_str());
  // With umask 0177 the socket file is created 0600. errno is saved before umask restores the old
  // mask.
  mode_t old = ::umask(0177);
  int rc = ::bind(fd.get(), reinterpret_cast<sockaddr*>(&a->addr), a->len);
  int err = errno;
  ::umask(old);
  if (rc != 0) return Status::FromErrno("bind", files.socket, err);
  if (::listen(fd.get(), 64) != 0) return Status::FromErrno("listen", files.socket, errno);
  return fd;
}

Status Request(const RunFiles& files, FrameType type, std::string_view payload) {
  Result<UniqueFd> fd = ConnectSupervisor(files, 10000);
  if (!fd.ok()) return Status::Error(kConsoleUnreachable);
  // Unsent for a supervisor that closed at the hello: its answer says why.
  Status sent = SendAll(fd->get(), EncodeHello() + EncodeFrame(type, payload));
  FrameReader reader(fd->get());
  if (Status hello = ReadHello(&reader, files); !hello.ok()) return Status::Error(UnreachableText(hello));
  // The Hello is read before the send result is checked, so a supervisor that closed after
  // answering still reports another version instead of a send error.
  if (!sent.ok()) return Status::Error(kConsoleUnreachable);
  FrameType reply;
  std::string body;
  if (reader.Next(&reply, &body) != FrameReader::Outcome::Frame) return Status::Error(kConsoleUnreachable);
  // The Fail payload is the supervisor's message; any other reply frame counts as success.
  if (reply == FrameType::Fail) return Status::Error(body);
  return {};
}
