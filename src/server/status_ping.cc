/*
 * Asks a game server for its status over TCP. A non-blocking connect, the send of a framed
 * handshake with a status request, and the reads of the answer all share one deadline. Received
 * bytes collect in a buffer that DecodeStatusResponse checks after every read, returning NeedMore
 * until a whole packet is there or Bad as soon as the prefix cannot be one. The JSON is screened
 * for nesting depth before nlohmann parses it. Fields are then read leniently, and the description
 * is flattened and stripped of formatting codes.
 */
#include "server/status_ping.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <memory>
#include <nlohmann/json.hpp>

#include "base/fd.h"

namespace {

// Chat components nest; deeper documents are refused before they are parsed.
constexpr int kMaxJsonDepth = 64;
// A protocol number of -1 asks the status of whatever version the server is.
constexpr int32_t kAnyProtocol = -1;

void appendString(std::string* out, std::string_view s) {
  // The prefix is the byte count, not a character count, so multi-byte UTF-8 host names are framed
  // correctly.
  AppendVarInt(out, static_cast<int32_t>(s.size()));
  out->append(s);
}

std::string framed(const std::string& body) {
  std::string out;
  AppendVarInt(&out, static_cast<int32_t>(body.size()));
  return out + body;
}

// Counts '[' and '{' outside strings. A backslash inside a string shields the next character, so
// \" does not end the string. The 65th open bracket reports true, before nlohmann's parser
// recurses into the document. Extra closing brackets only lower the count and are left to the
// parser.
bool tooDeep(std::string_view json) {
  int depth = 0;
  bool inString = false, escaped = false;
  for (char ch : json) {
    if (inString) {
      if (escaped)
        escaped = false;
      else if (ch == '\\')
        escaped = true;
      else if (ch == '"')
        inString = false;
    } else if (ch == '"') {
      inString = true;
    } else if (ch == '[' || ch == '{') {
      if (++depth > kMaxJsonDepth) return true;
    } else if (ch == ']' || ch == '}') {
      --depth;
    }
  }
  return false;
}

// The text of a chat component: a string, an array of components, or an
// object with "text" (or "translate") and "extra".
void flatten(const nlohmann::json& c, std::string* out) {
  // "text" takes precedence over "translate". "extra" is appended after either one. Null and other
  // types add nothing. Recursion is bounded because tooDeep ran before parsing.
  if (c.is_string()) {
    *out += c.get<std::string>();
  } else if (c.is_array()) {
    for (const auto& e : c) flatten(e, out);
  } else if (c.is_object()) {
    if (auto t = c.find("text"); t != c.end() && t->is_string())
      *out += t->get<std::string>();
    else if (auto k = c.find("translate"); k != c.end() && k->is_string())
      *out += k->get<std::string>();
    if (auto e = c.find("extra"); e != c.end() && e->is_array())
      for (const auto& x : *e) flatten(x, out);
  } else if (c.is_number() || c.is_boolean()) {
    *out += c.dump();
  }
}

// Drops the legacy formatting codes: a section sign and the character after it.
std::string plain(const std::string& s) {
  static const std::string kSection = "\xc2\xa7";
  std::string out;
  size_t i = 0;
  while (i < s.size()) {
    if (s.compare(i, kSection.size(), kSection) == 0) {
      i += kSection.size();
      if (i < s.size()) {
        // The code may be any character; skip it whole.
        unsigned char b = static_cast<unsigned char>(s[i]);
        // The lead byte gives the UTF-8 length of the code character. For example, 0xe4 has a top
        // nibble of 14, so 3 bytes are skipped. Continuation bytes and invalid leads count as 1,
        // and min stops a truncated sequence from running past the end.
        size_t len = b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : (b >> 3) == 30 ? 4 : 1;
        i += std::min(len, s.size() - i);
      }
      continue;
    }
    out += s[i++];
  }
  return out;
}

int intOf(const nlohmann::json& obj, const char* key) {
  auto it = obj.find(key);
  // Floats such as 1e3, strings and missing keys all read as 0.
  if (it == obj.end() || !it->is_number_integer()) return 0;
  int64_t v = it->get<int64_t>();
  // Example: 99999999999 becomes INT32_MAX rather than wrapping.
  if (v > INT32_MAX) return INT32_MAX;
  if (v < INT32_MIN) return INT32_MIN;
  return static_cast<int>(v);
}

using Clock = std::chrono::steady_clock;

int msLeft(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  // A remainder under one millisecond rounds down to 0, so it counts as already expired.
  return left > 0 ? static_cast<int>(left) : 0;
}

Status waitFor(int fd, short events, Clock::time_point deadline) {
  for (;;) {
    int left = msLeft(deadline);
    if (left == 0) return Status::Error("等待回应超时");
    pollfd p{fd, events, 0};
    // poll returning 0 means the remainder ran out; the next pass then computes 0 and reports the
    // timeout. Any returned event, including POLLERR or POLLHUP, ends the wait, leaving the
    // caller's next call to surface the error.
    int n = ::poll(&p, 1, left);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Status::FromErrno("poll", "", errno);
    if (n > 0) return {};
  }
}

Result<UniqueFd> connectTo(const std::string& host, uint16_t port, Clock::time_point deadline) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* found = nullptr;
  std::string service = std::to_string(port);
  if (int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &found); rc != 0)
    return Status::Error(std::string("getaddrinfo ") + host + ": " + ::gai_strerror(rc));
  // Frees the address list on every return path.
  std::unique_ptr<addrinfo, void (*)(addrinfo*)> owned(found, ::freeaddrinfo);
  Status last = Status::Error("connect " + host + ": no address");
  for (addrinfo* a = found; a; a = a->ai_next) {
    // SOCK_NONBLOCK makes connect return EINPROGRESS instead of blocking past the deadline. The
    // socket stays non-blocking for send and recv.
    UniqueFd fd(::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, a->ai_protocol));
    if (!fd.valid()) {
      last = Status::FromErrno("socket", "", errno);
      continue;
    }
    if (::connect(fd.get(), a->ai_addr, a->ai_addrlen) != 0) {
      if (errno != EINPROGRESS) {
        last = Status::FromErrno("connect", host, errno);
        continue;
      }
      // A timeout on one address ends the whole attempt; the remaining addresses are not tried.
      if (Status s = waitFor(fd.get(), POLLOUT, deadline); !s.ok()) return s;
      int err = 0;
      socklen_t len = sizeof err;
      ::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &err, &len);
      if (err != 0) {
        last = Status::FromErrno("connect", host, err);
        continue;
      }
    }
    return fd;
  }
  // Holds the error from the last address that failed, or the no-address error when the list was
  // empty.
  return last;
}

}  // namespace

void AppendVarInt(std::string* out, int32_t value) {
  // Negative values go through uint32_t, so they always take 5 bytes. Example: 300 gives 0xac (44
  // | 0x80) and then 0x02.
  uint32_t v = static_cast<uint32_t>(value);
  do {
    uint8_t b = v & 0x7f;
    v >>= 7;
    if (v) b |= 0x80;
    out->push_back(static_cast<char>(b));
  } while (v);
}

Decode ReadVarInt(std::string_view* bytes, int32_t* value) {
  uint32_t v = 0;
  for (size_t i = 0; i < 5; ++i) {
    // The view is changed only on Done, so a NeedMore caller can retry the same bytes once more
    // arrive.
    if (i >= bytes->size()) return Decode::NeedMore;
    uint8_t b = static_cast<uint8_t>((*bytes)[i]);
    // The fifth byte holds only the top four bits.
    if (i == 4 && (b & 0xf0)) return Decode::Bad;
    v |= static_cast<uint32_t>(b & 0x7f) << (7 * i);
    if (!(b & 0x80)) {
      *value = static_cast<int32_t>(v);
      bytes->remove_prefix(i + 1);
      return Decode::Done;
    }
  }
  return Decode::Bad;
}

std::string EncodeStatusHandshake(std::string_view host, uint16_t port) {
  std::string body;
  AppendVarInt(&body, 0);  // packet id: handshake
  AppendVarInt(&body, kAnyProtocol);
  appendString(&body, host);
  // The port goes big-endian, high byte first.
  body.push_back(static_cast<char>(port >> 8));
  body.push_back(static_cast<char>(port & 0xff));
  AppendVarInt(&body, 1);  // next state: status
  return framed(body);
}

// The body is the single packet id byte 0, so the frame is the two bytes 0x01 0x00.
std::string EncodeStatusRequest() { return framed(std::string(1, '\0')); }

Decode DecodeStatusResponse(std::string_view bytes, std::string* json) {
  int32_t length = 0;
  if (Decode d = ReadVarInt(&bytes, &length); d != Decode::Done) return d;
  // The declared length is checked first, so an oversized or empty packet is refused before its
  // body arrives.
  if (length <= 0 || static_cast<size_t>(length) > kMaxStatusResponse) return Decode::Bad;
  // The packet's own fields are read as far as the bytes go: a bad start is
  // seen before the whole packet has come.
  std::string_view body = bytes.substr(0, static_cast<size_t>(length));
  bool whole = bytes.size() >= static_cast<size_t>(length);
  int32_t id = 0, size = 0;
  // A VarInt cut short by the end of the available bytes means NeedMore. A VarInt cut short by the
  // declared end of the packet means Bad.
  Decode d = ReadVarInt(&body, &id);
  if (d == Decode::NeedMore && !whole) return Decode::NeedMore;
  if (d != Decode::Done || id != 0) return Decode::Bad;
  d = ReadVarInt(&body, &size);
  if (d == Decode::NeedMore && !whole) return Decode::NeedMore;
  if (d != Decode::Done || size < 0) return Decode::Bad;
  if (body.size() < static_cast<size_t>(size)) return whole ? Decode::Bad : Decode::NeedMore;
  // Even when the string is complete, the result waits for the whole packet so that the trailing
  // bytes can be checked.
  if (!whole) return Decode::NeedMore;
  // Bytes after the string inside the packet mean it is not a status answer.
  if (body.size() != static_cast<size_t>(size)) return Decode::Bad;
  json->assign(body.data(), body.size());
  return Decode::Done;
}

Result<StatusPingReply> ParseStatusJson(std::string_view text) {
  if (tooDeep(text)) return Status::Error("状态回应嵌套过深");
  // The third argument turns off exceptions, so malformed text comes back as a discarded value
  // instead of throwing.
  nlohmann::json doc = nlohmann::json::parse(text, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return Status::Error("状态回应不是 JSON 对象");
  StatusPingReply reply;
  if (auto v = doc.find("version"); v != doc.end() && v->is_object()) {
    if (auto n = v->find("name"); n != v->end() && n->is_string()) reply.version = n->get<std::string>();
    reply.protocol = intOf(*v, "protocol");
  }
  if (auto p = doc.find("players"); p != doc.end() && p->is_object()) {
    reply.online = intOf(*p, "online");
    reply.max = intOf(*p, "max");
    if (auto s = p->find("sample"); s != p->end() && s->is_array()) {
      for (const auto& e : *s) {
        // Sample entries that are not objects, or that lack a string name, are skipped.
        if (!e.is_object()) continue;
        if (auto n = e.find("name"); n != e.end() && n->is_string())
          reply.players.push_back(n->get<std::string>());
      }
    }
  }
  if (auto d = doc.find("description"); d != doc.end()) {
    std::string text;
    flatten(*d, &text);
    reply.motd = plain(text);
  }
  return reply;
}

Result<StatusPingReply> StatusPing(const std::string& host, uint16_t port,
                                   std::chrono::milliseconds timeout) {
  Clock::time_point deadline = Clock::now() + timeout;
  Result<UniqueFd> conn = connectTo(host, port, deadline);
  if (!conn.ok()) return conn.status();
  int fd = conn->get();
  // Both packets go out in one buffer. The loop below handles partial sends.
  std::string request = EncodeStatusHandshake(host, port) + EncodeStatusRequest();
  std::string_view rest = request;
  while (!rest.empty()) {
    // MSG_NOSIGNAL makes a peer that has closed produce EPIPE instead of SIGPIPE.
    ssize_t n = ::send(fd, rest.data(), rest.size(), MSG_NOSIGNAL);
    if (n > 0) {
      rest.remove_prefix(static_cast<size_t>(n));
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else if (n < 0 && errno == EAGAIN) {
      if (Status s = waitFor(fd, POLLOUT, deadline); !s.ok()) return s;
    } else {
      return Status::FromErrno("send", "", errno);
    }
  }
  std::string got;
  char chunk[16384];
  for (;;) {
    std::string json;
    // Decoding runs before each wait, so bytes already held are judged first. On the first pass
    // got is empty and the result is NeedMore.
    Decode d = DecodeStatusResponse(got, &json);
    if (d == Decode::Done) return ParseStatusJson(json);
    if (d == Decode::Bad) return Status::Error("状态回应格式错误");
    if (Status s = waitFor(fd, POLLIN, deadline); !s.ok()) return s;
    ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    // EAGAIN after poll reported the socket readable just loops back to wait again.
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n < 0) return Status::FromErrno("recv", "", errno);
    if (n == 0) return Status::Error("服务器未回应状态即断开");
    got.append(chunk, static_cast<size_t>(n));
    // framing plus the largest packet accepted
    if (got.size() > kMaxStatusResponse + 5) return Status::Error("状态回应过大");
  }
}
