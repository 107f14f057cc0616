/*
 * Tests the status ping at three levels: the VarInt and packet codec against fixed bytes, the JSON
 * reader including its lenient fields, and the whole exchange against a loopback listener that
 * misbehaves on purpose. A Java test server is also used to check real answers and a server that
 * stops answering, both for StatusPing directly and for HangWatcher. The last group also tests
 * ConfiguredServerPort's reading of server.properties.
 */
#include "server/status_ping.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <filesystem>
#include <thread>

#include "base/fd.h"
#include "server/hang_watcher.h"
#include "test_server.h"
#include "workspace.h"

namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

TEST(VarIntTest, EncodesAndDecodesTheProtocolsExamples) {
  struct Case {
    int32_t value;
    std::string bytes;
  } cases[] = {
      {0, "\x00"},
      {1, "\x01"},
      {127, "\x7f"},
      {128, "\x80\x01"},
      {255, "\xff\x01"},
      {25565, "\xdd\xc7\x01"},
      {2097151, "\xff\xff\x7f"},
      {2147483647, "\xff\xff\xff\xff\x07"},
      {-1, "\xff\xff\xff\xff\x0f"},
      {-2147483648, "\x80\x80\x80\x80\x08"},
  };
  for (const Case& c : cases) {
    // Built from a C string, "\x00" stops at its own zero byte and becomes empty, so the value-0
    // case is restored to a single zero byte here.
    std::string bytes(c.bytes.empty() ? std::string(1, '\0') : c.bytes);
    std::string out;
    AppendVarInt(&out, c.value);
    EXPECT_EQ(out, bytes) << c.value;
    std::string_view in = bytes;
    int32_t v = 0;
    ASSERT_EQ(ReadVarInt(&in, &v), Decode::Done) << c.value;
    EXPECT_EQ(v, c.value);
    EXPECT_TRUE(in.empty());
  }
}

// "\x80" promises a byte that never comes, so it is NeedMore, not Bad. "\x05rest" decodes 5 and
// leaves "rest" in the view.
TEST(VarIntTest, ShortAndOverlongInput) {
  struct Case {
    std::string bytes;
    Decode want;
  } cases[] = {
      {"", Decode::NeedMore},
      {"\x80", Decode::NeedMore},
      {"\xff\xff\xff\xff", Decode::NeedMore},
      {"\xff\xff\xff\xff\x10", Decode::Bad},  // more than 32 bits
      {"\xff\xff\xff\xff\xff\x01", Decode::Bad},
      {"\x05rest", Decode::Done},
  };
  for (const Case& c : cases) {
    std::string_view in = c.bytes;
    int32_t v = 0;
    EXPECT_EQ(ReadVarInt(&in, &v), c.want) << testing::PrintToString(c.bytes);
  }
}

TEST(StatusPacketTest, HandshakeAndRequestBytes) {
  // The literal is split after \x09 so the hex escape does not swallow the digit that follows. The
  // explicit length 20 keeps the zero bytes. The body is 1 (id) + 5 (protocol −1) + 1 + 9 (host) +
  // 2 (port) + 1 (state) = 19, plus one length byte.
  EXPECT_EQ(EncodeStatusHandshake("127.0.0.1", 25565), std::string("\x13\x00\xff\xff\xff\xff\x0f\x09"
                                                                   "127.0.0.1\x63\xdd\x01",
                                                                   20));
  EXPECT_EQ(EncodeStatusRequest(), std::string("\x01\x00", 2));
}

std::string response(std::string_view json) {
  // Packet id 0, then the VarInt length of the JSON, the JSON itself, and the outer length in
  // front: a server's framing.
  std::string body(1, '\0');
  AppendVarInt(&body, static_cast<int32_t>(json.size()));
  body += json;
  std::string out;
  AppendVarInt(&out, static_cast<int32_t>(body.size()));
  return out + body;
}

TEST(StatusPacketTest, DecodesResponsesWholeAndInPieces) {
  std::string whole = response(R"({"a":1})");
  for (size_t cut = 0; cut < whole.size(); ++cut) {
    std::string json;
    // Every proper prefix, the empty one included, must ask for more rather than fail.
    EXPECT_EQ(DecodeStatusResponse(whole.substr(0, cut), &json), Decode::NeedMore) << cut;
  }
  std::string json;
  ASSERT_EQ(DecodeStatusResponse(whole, &json), Decode::Done);
  EXPECT_EQ(json, R"({"a":1})");

  struct Case {
    std::string bytes;
    const char* why;
  } bad[] = {
      {std::string("\x00", 1), "empty packet"},
      {std::string("\x02\x01\x00", 3), "another packet id"},
      {std::string("\x03\x00\x05x", 4), "string longer than the packet"},
      {std::string("\x04\x00\x01xy", 5), "bytes after the string"},
      {std::string("\xff\xff\xff\x07", 4), "length beyond the limit"},
      {std::string("\x05\x00\xff\xff\xff\xff", 6), "bad string length"},
  };
  // "\xff\xff\xff\x07" decodes to a length over 1 << 20, so it is refused with nothing after it.
  // In the last row the packet is whole at 5 bytes, yet the string length VarInt runs off its end,
  // which makes it Bad rather than NeedMore.
  for (const Case& c : bad) EXPECT_EQ(DecodeStatusResponse(c.bytes, &json), Decode::Bad) << c.why;
}

TEST(StatusJsonTest, ReadsTheFieldsAndFlattensTheMotd) {
  struct Case {
    const char* json;
    std::string motd;
  } cases[] = {
      {R"({"description":"plain §atext"})", "plain text"},
      {R"({"description":{"text":"A ","extra":[{"text":"B","bold":true},"C",{"translate":"D"}]}})", "A BCD"},
      {R"({"description":[{"text":"x"},{"text":"y","extra":[{"text":"z"}]}]})", "xyz"},
      {R"({"description":"§l§6中文§r 服务器"})", "中文 服务器"},
      {R"({"description":"ends with §"})", "ends with "},
      {R"({"description":{"extra":"not an array"}})", ""},
      {R"({})", ""},
  };
  for (const Case& c : cases) {
    Result<StatusPingReply> r = ParseStatusJson(c.json);
    ASSERT_TRUE(r.ok()) << c.json << ": " << r.message();
    // Each § is dropped with the character after it, whether or not that character is ASCII. A
    // trailing lone § is simply dropped. "extra" that is not an array, or a missing description,
    // gives "".
    EXPECT_EQ(r->motd, c.motd) << c.json;
  }

  Result<StatusPingReply> r = ParseStatusJson(
      R"({"version":{"name":"Paper 1.21.4","protocol":769},"players":{"max":20,"online":2,)"
      R"("sample":[{"name":"Alex","id":"1"},{"id":"2"},7,{"name":"Steve","id":"3"}]},"favicon":"data:"})");
  ASSERT_TRUE(r.ok()) << r.message();
  EXPECT_EQ(r->version, "Paper 1.21.4");
  EXPECT_EQ(r->protocol, 769);
  EXPECT_EQ(r->max, 20);
  EXPECT_EQ(r->online, 2);
  // The entry without a name and the bare 7 are skipped. "favicon" is ignored.
  EXPECT_THAT(r->players, ElementsAre("Alex", "Steve"));
}

TEST(StatusJsonTest, RefusesWhatIsNoStatusDocument) {
  const char* cases[] = {"", "[]", "\"text\"", "{", "{} x", R"({"a":1,})"};
  for (const char* c : cases) EXPECT_FALSE(ParseStatusJson(c).ok()) << c;
  // 100 nested brackets exceed the depth limit and are refused before parsing.
  EXPECT_FALSE(ParseStatusJson(std::string(100, '[') + std::string(100, ']')).ok());
  // Brackets inside strings do not count as nesting.
  EXPECT_TRUE(ParseStatusJson(R"({"description":")" + std::string(100, '[') + "\"}").ok());
  // Out-of-range and wrongly typed numbers are not the caller's problem.
  Result<StatusPingReply> r =
      ParseStatusJson(R"({"version":{"name":5,"protocol":1e3},"players":{"max":99999999999,"online":"2"}})");
  ASSERT_TRUE(r.ok());
  // 99999999999 is clamped. The string "2" and the non-string name fall back to 0 and "".
  EXPECT_EQ(r->max, INT32_MAX);
  EXPECT_EQ(r->online, 0);
  EXPECT_EQ(r->version, "");
}

// A listener on 127.0.0.1 that does with each connection what the test says.
class FakeListener {
 public:
  // The zeroed sockaddr asks for port 0, so the kernel picks a free port; getsockname reads back
  // which one. Setup results are not checked.
  FakeListener() {
    fd_.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_.get(), reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_.get(), 4);
    socklen_t len = sizeof a;
    ::getsockname(fd_.get(), reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  ~FakeListener() {
    // Joining here lets the serving thread finish before fd_ is closed, because members are
    // destroyed after this body.
    if (thread_.joinable()) thread_.join();
  }
  uint16_t port() const { return port_; }
  /// Accepts one connection and hands it to fn.
  void Serve(std::function<void(int)> fn) {
    thread_ = std::thread([this, fn] {
      // The accepted connection closes when fn returns, which the tests use to signal end of
      // input.
      UniqueFd c(::accept4(fd_.get(), nullptr, nullptr, SOCK_CLOEXEC));
      if (c.valid()) fn(c.get());
    });
  }

 private:
  UniqueFd fd_;
  uint16_t port_ = 0;
  std::thread thread_;
};

TEST(StatusPingTest, AnswersArriveInPiecesAndBadAnswersFail) {
  {
    FakeListener l;
    l.Serve([](int fd) {
      std::string bytes = response(R"({"version":{"name":"x","protocol":5},"description":"hi"})");
      // One byte per millisecond forces many reads, so the client must keep decoding partial
      // answers.
      for (char ch : bytes) {
        ::send(fd, &ch, 1, MSG_NOSIGNAL);
        std::this_thread::sleep_for(1ms);
      }
    });
    Result<StatusPingReply> r = StatusPing("127.0.0.1", l.port(), 5s);
    ASSERT_TRUE(r.ok()) << r.message();
    EXPECT_EQ(r->motd, "hi");
    EXPECT_EQ(r->protocol, 5);
  }
  {
    FakeListener l;
    // Length 2 with packet id 7 is a wrong packet, so the client reports the format error without
    // waiting for more.
    l.Serve([](int fd) { ::send(fd, "\x02\x07\x00", 3, MSG_NOSIGNAL); });
    EXPECT_THAT(StatusPing("127.0.0.1", l.port(), 5s).message(), HasSubstr("格式错误"));
  }
  {
    FakeListener l;
    // recv returns 0 before any answer arrives.
    l.Serve([](int) {});  // closes without a word
    EXPECT_FALSE(StatusPing("127.0.0.1", l.port(), 5s).ok());
  }
  {
    // An endless answer is cut off at the limit, not read into memory.
    FakeListener l;
    l.Serve([](int fd) {
      std::string head;
      AppendVarInt(&head, static_cast<int32_t>(kMaxStatusResponse));
      head += std::string(1, '\0');
      // The packet length is exactly the limit, but the string is 4 bytes shorter than the rest of
      // the packet. Once about the limit has arrived, the client stops with either the size error
      // or the format error instead of reading the endless filler. The sender's loop ends when the
      // client closes.
      AppendVarInt(&head, static_cast<int32_t>(kMaxStatusResponse - 8));
      ::send(fd, head.data(), head.size(), MSG_NOSIGNAL);
      std::string filler(65536, 'x');
      while (::send(fd, filler.data(), filler.size(), MSG_NOSIGNAL) > 0) {
      }
    });
    Result<StatusPingReply> r = StatusPing("127.0.0.1", l.port(), 10s);
    EXPECT_FALSE(r.ok());
  }
}

TEST(StatusPingTest, SilentServerTimesOutAndClosedPortFails) {
  FakeListener l;
  l.Serve([](int fd) {
    char b[64];
    // Reads the request and never answers, so only the deadline ends the ping.
    while (::recv(fd, b, sizeof b, 0) > 0) {
    }
  });
  auto begin = std::chrono::steady_clock::now();
  Result<StatusPingReply> r = StatusPing("127.0.0.1", l.port(), 200ms);
  EXPECT_THAT(r.message(), HasSubstr("超时"));
  // The 200 ms deadline must bound the whole call.
  EXPECT_LT(std::chrono::steady_clock::now() - begin, 5s);

  // A port bound but not listening refuses the connection.
  UniqueFd bound(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(bound.get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  socklen_t len = sizeof a;
  ::getsockname(bound.get(), reinterpret_cast<sockaddr*>(&a), &len);
  uint16_t closed = ntohs(a.sin_port);
  // Connecting to a bound, non-listening port is refused. The refusal shows up either at connect
  // or through SO_ERROR.
  EXPECT_FALSE(StatusPing("127.0.0.1", closed, 1s).ok());
}

}  // namespace

namespace {

// The Java test server answers like a real one, and can fall silent while it lives.
TEST(StatusPingTest, AsksTheRunningTestServer) {
  testing_support::TempWorkspace ws;
  testing_support::TestServerOptions options;
  options.serverPort = testing_support::FreePort();
  Config config = testing_support::InstallTestServer(ws.path(), options);
  ServerManager& m = testing_support::NewManager();
  ASSERT_TRUE(m.Start(config).ok());
  // Starts as an error so that, if no ping ever succeeds, the failure message shows the last
  // attempt.
  Result<StatusPingReply> r = Status::Error("");
  ASSERT_TRUE(testing_support::WaitFor(
      [&] { return (r = StatusPing("127.0.0.1", static_cast<uint16_t>(options.serverPort), 2s)).ok(); }, 20s))
      << r.message();
  EXPECT_EQ(r->version, "test 1.21.4");
  EXPECT_EQ(r->protocol, 769);
  EXPECT_EQ(r->max, 7);
  EXPECT_EQ(r->motd, "Test server");

  // ping-off makes the test server stop answering pings. IsRunning confirms the process itself is
  // still alive.
  ASSERT_TRUE(m.SendCommand("ping-off").ok());
  ASSERT_TRUE(testing_support::WaitFor(
      [&] { return !StatusPing("127.0.0.1", static_cast<uint16_t>(options.serverPort), 300ms).ok(); }, 20s));
  EXPECT_TRUE(m.IsRunning());
  ASSERT_TRUE(m.SendCommand("ping-on").ok());
  EXPECT_TRUE(testing_support::WaitFor(
      [&] { return StatusPing("127.0.0.1", static_cast<uint16_t>(options.serverPort), 2s).ok(); }, 20s));
  // Stops the server started for this workspace so no process outlives the test.
  testing_support::KillWorkspaceServer(ws.path());
}

}  // namespace

namespace {

TEST(HangWatcherTest, ConfiguredPortComesFromServerProperties) {
  testing_support::TempWorkspace ws;
  Config config;
  config.Port = 25570;
  std::filesystem::create_directories(ws / "servers");
  // With no server.properties present, the port comes from the config.
  EXPECT_EQ(ConfiguredServerPort(config), 25570);
  struct Case {
    const char* text;
    uint16_t port;
  } cases[] = {
      {"motd=x\nserver-port=25599\n", 25599}, {"server-port = 25601\r\n", 25601},
      {"server-port:25602\n", 25602},         {"server-portx=1\n", 25570},
      {"server-port=99999\n", 25565},         {"server-port=\n", 25570},
  };
  for (const Case& c : cases) {
    testing_support::WriteText(ws / "servers/server.properties", c.text);
    EXPECT_EQ(ConfiguredServerPort(config), c.port) << c.text;
  }
}

// The watcher against the real test server, with short intervals: pings
// begin at the Done line, and a server that falls silent is reported once.
TEST(HangWatcherTest, ReportsASilentServerOnce) {
  testing_support::TempWorkspace ws;
  testing_support::TestServerOptions options;
  options.serverPort = testing_support::FreePort();
  Config config = testing_support::InstallTestServer(ws.path(), options);
  ServerManager& m = testing_support::NewManager();
  ASSERT_TRUE(m.Start(config).ok());
  uint16_t port = static_cast<uint16_t>(options.serverPort);
  // Pings must succeed before the watcher is set up, so the later silence comes only from
  // ping-off.
  ASSERT_TRUE(testing_support::WaitFor([&] { return StatusPing("127.0.0.1", port, 2s).ok(); }, 20s));

  std::atomic<int> hung{0};
  HangWatcher::Options o;
  o.timing = {100ms, 600ms};
  o.pingTimeout = 200ms;
  o.port = [port] { return port; };
  o.onHung = [&] { ++hung; };
  HangWatcher watcher(o);
  // The server is silenced before the watcher sees any Done line.
  ASSERT_TRUE(m.SendCommand("ping-off").ok());
  // Silent, but not ready yet: never pinged, never hung.
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(hung.load(), 0);
  watcher.SawLine("[12:00:00 INFO]: Done (1.0s)! For help, type \"help\"");
  // After the Done line the silence is reported exactly once, and another second adds no second
  // report.
  EXPECT_TRUE(testing_support::WaitFor([&] { return hung.load() == 1; }, 10s));
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(hung.load(), 1);

  // The next run answers: no report.
  ASSERT_TRUE(m.SendCommand("ping-on").ok());
  // After Reset, a new Done line with an answering server produces no report.
  watcher.Reset();
  watcher.SawLine("Done (1.0s)! For help, type \"help\"");
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(hung.load(), 1);
  testing_support::KillWorkspaceServer(ws.path());
}

}  // namespace
