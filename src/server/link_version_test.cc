// The version on the supervisor's socket: a supervisor outlives an upgrade
// of the program, and a run that meets one of another version says so and
// can still stop its server.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <thread>

#include "base/fs.h"
#include "recording_reporter.h"
#include "run_binary.h"
#include "server/server_link.h"
#include "server/server_manager.h"
#include "server/server_process.h"
#include "server/server_record.h"
#include "test_server.h"
#include "workspace.h"

namespace {

using namespace std::chrono_literals;
using testing_support::ReadText;
using testing_support::WaitFor;

// Writes a server record built from this process's own pid and start time, varying only the link
// version; the cases show that the run reads this version to tell an old supervisor from one that
// cannot answer.
void writeRecord(const RunFiles& files, int64_t link) {
  // The start time falls back to 1 when it cannot be read.
  ServerRecord r{::getpid(), ProcessStartTime(::getpid()).value_or(1), ::getpid(), 1, BootId()};
  r.link = link;
  ASSERT_TRUE(ReplaceFile(files.record, EncodeRecord(r), 0600).ok());
}

// Plays the supervisor's end of every connection on files' socket: `answer`
// gets what the run said first, the reader of the rest and the connection.
using Peer = std::function<void(FrameType, const std::string&, FrameReader&, int)>;
class FakeSupervisor {
 public:
  FakeSupervisor(const RunFiles& files, Peer answer) {
    Result<UniqueFd> listen = ListenSupervisor(files);
    EXPECT_TRUE(listen.ok()) << listen.status().message();
    listen_ = std::move(*listen);
    // stop_ is checked only when accept4 reports EAGAIN, so the loop relies on a non-blocking
    // listener and polls every 5 ms; any other accept error ends the thread.
    thread_ = std::thread([this, answer = std::move(answer)] {
      for (;;) {
        int fd = ::accept4(listen_.get(), nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
          if (errno == EAGAIN) {
            if (stop_) return;
            std::this_thread::sleep_for(5ms);
            continue;
          }
          return;
        }
        // The connection closes when conn leaves scope after answer returns; answer sees only a
        // connection whose first frame was read whole.
        UniqueFd conn(fd);
        FrameReader reader(fd);
        FrameType type;
        std::string payload;
        if (reader.Next(&type, &payload) == FrameReader::Outcome::Frame) answer(type, payload, reader, fd);
      }
    });
  }
  ~FakeSupervisor() {
    stop_ = true;
    thread_.join();
  }

 private:
  UniqueFd listen_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

TEST(LinkVersion, ARunTellsASupervisorOfAnotherVersionFromOneItCannotReach) {
  testing_support::TempWorkspace ws;
  RunFiles files = RunFilesOf(ws.path());
  ASSERT_TRUE(EnsureRunDir(files).ok());
  // Answers the hello, then the request that follows it.
  auto reply = [](FrameType type, std::string payload) {
    return [type, payload](FrameType, const std::string&, FrameReader& reader, int fd) {
      SendAll(fd, EncodeFrame(type, payload));
      FrameType request;
      std::string body;
      if (reader.Next(&request, &body) == FrameReader::Outcome::Frame)
        SendAll(fd, EncodeFrame(FrameType::Ok, ""));
    };
  };
  auto closeAtOnce = [](FrameType, const std::string&, FrameReader&, int) {};
  auto silent = [](FrameType, const std::string&, FrameReader&, int fd) {
    char c;
    while (::recv(fd, &c, 1, 0) > 0) {  // until the run gives up
    }
  };
  // recordedLink is the version written into the record before each case, which is what tells the
  // two closeAtOnce cases apart.
  struct Case {
    const char* name;
    Peer peer;
    int64_t recordedLink;
    std::string error;  // of the hello and of a request: "" for none
    bool quick;         // a request is answered at once, not at its time-out
  } cases[] = {
      {"same version", reply(FrameType::Hello, "2"), 2, "", true},
      {"a later version", reply(FrameType::Hello, "3"), 3, kOtherLinkVersion, true},
      {"a supervisor that refuses the hello", reply(FrameType::Fail, "?"), 3, kOtherLinkVersion, true},
      {"from before versions: closes at the hello, its record has no version", closeAtOnce, 0,
       kOtherLinkVersion, true},
      {"ours, closing at once (out of descriptors)", closeAtOnce, 2, kConsoleUnreachable, true},
      {"ours, not answering", silent, 2, kConsoleUnreachable, false},
  };
  // All cases share one workspace: each rewrites the record and starts a fresh fake, whose
  // destructor joins its thread before the next case starts.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    writeRecord(files, c.recordedLink);
    std::vector<std::string> said;
    {
      FakeSupervisor peer(files,
                          [&](FrameType type, const std::string& payload, FrameReader& reader, int fd) {
                            said.push_back(std::string(1, static_cast<char>(type)) + payload);
                            c.peer(type, payload, reader, fd);
                          });
      Result<UniqueFd> conn = ConnectSupervisor(files, 300);
      ASSERT_TRUE(conn.ok());
      ASSERT_TRUE(SendAll(conn->get(), EncodeHello()).ok());
      FrameReader reader(conn->get());
      Status hello = ReadHello(&reader, files);
      // An empty expected error means the hello must succeed; otherwise UnreachableText must give
      // exactly the case's text.
      EXPECT_EQ(hello.ok() ? "" : UnreachableText(hello), c.error);
      // Closing the hello's connection first makes the request come in as a second, separate
      // connection to the fake.
      conn->reset();
      // The silent peer would hold a request until it times out, so for that case only the hello
      // is checked.
      if (c.quick) {
        Status s = Request(files, FrameType::Command, "list");
        EXPECT_EQ(s.ok() ? "" : s.message(), c.error);
      }
    }
    // The run opens every connection, the hello's and the request's, with the same first frame
    // carrying its own version 2.
    for (const std::string& first : said) EXPECT_EQ(first, "V2");
  }
}

// Connects as a run from before versions did: no hello.
UniqueFd connectWithoutHello(const RunFiles& files) {
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The path must fit in sun_path with its terminator, or strncpy would cut it short.
  EXPECT_LT(files.socket.size(), sizeof addr.sun_path);
  std::strncpy(addr.sun_path, files.socket.c_str(), sizeof addr.sun_path - 1);
  EXPECT_EQ(::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // A 10 s receive time-out keeps reader.Next from hanging on a supervisor that never answers.
  timeval tv{10, 0};
  ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  return fd;
}

class LinkVersionE2E : public ::testing::Test {
 protected:
  void TearDown() override { testing_support::KillWorkspaceServer(ws_.path()); }
  testing_support::TempWorkspace ws_;
};

TEST_F(LinkVersionE2E, AnOldRunIsToldWhyAndAnOldSupervisorsServerStillStops) {
  Config config = testing_support::InstallTestServer(ws_.path(), testing_support::SavingServer());
  auto started = testing_support::RunHestrel({"start"});
  ASSERT_EQ(started.status, 0) << started.err;
  // Waits up to 20 s for the server's Done line, so that the supervisor and its record are in
  // place before they are read.
  ASSERT_TRUE(WaitFor(
      [&] { return ReadText(ws_ / "logs/console.log").value_or("").find("] Done (") != std::string::npos; },
      20s));
  RunFiles files = RunFilesOf(ws_.path());
  std::optional<ServerRecord> record = ReadRecord(files);
  ASSERT_TRUE(record);
  EXPECT_EQ(record->link, kLinkVersion);

  // A run from before versions (no hello) is served; one of a later version
  // hears why it is not.
  {
    UniqueFd old = connectWithoutHello(files);
    FrameReader reader(old.get());
    FrameType type;
    std::string payload;
    // A command with no hello before it must still be carried out and answered with Ok.
    ASSERT_TRUE(SendAll(old.get(), EncodeFrame(FrameType::Command, "say from an old run")).ok());
    ASSERT_EQ(reader.Next(&type, &payload), FrameReader::Outcome::Frame);
    EXPECT_EQ(type, FrameType::Ok) << payload;
  }
  {
    UniqueFd later = connectWithoutHello(files);
    FrameReader reader(later.get());
    FrameType type;
    std::string payload;
    // The hello for version 3 and a command go in one write; the supervisor must answer with its
    // own version, then Fail, and must not run the command.
    ASSERT_TRUE(
        SendAll(later.get(), EncodeFrame(FrameType::Hello, "3") + EncodeFrame(FrameType::Command, "say hi"))
            .ok());
    ASSERT_EQ(reader.Next(&type, &payload), FrameReader::Outcome::Frame);
    EXPECT_EQ(type, FrameType::Hello);
    EXPECT_EQ(payload, "2");
    ASSERT_EQ(reader.Next(&type, &payload), FrameReader::Outcome::Frame);
    EXPECT_EQ(type, FrameType::Fail);
    EXPECT_EQ(payload, kOtherLinkVersion);
  }
  EXPECT_TRUE(WaitFor(
      [&] {
        return ReadText(ws_ / "logs/console.log").value_or("").find("from an old run") != std::string::npos;
      },
      5s));
  // This is checked only after the old run's command has shown in the log, so the later run's
  // command had the same time to arrive.
  EXPECT_EQ(ReadText(ws_ / "logs/console.log").value_or("").find("say hi"), std::string::npos);

  // The supervisor becomes one from before versions: it closes at a hello,
  // and its record names no version.
  UniqueFd supervisor = OpenProcessIfSame(record->supervisor, record->supervisorStart);
  ASSERT_TRUE(supervisor.valid());
  // Freezing the real supervisor leaves only the fake one below to answer on the socket; Resume
  // sends SIGCONT at scope end, even after a failed assertion.
  PidfdSignal(supervisor.get(), SIGSTOP);
  struct Resume {
    int fd;
    ~Resume() { PidfdSignal(fd, SIGCONT); }
  } resume{supervisor.get()};
  ServerRecord old = *record;
  old.link = 0;
  // The record now names link 0, as a supervisor from before versions would leave it.
  ASSERT_TRUE(ReplaceFile(files.record, EncodeRecord(old), 0600).ok());
  // This fake closes every connection right after its first frame, as an old supervisor does at a
  // hello.
  FakeSupervisor peer(files, [](FrameType, const std::string&, FrameReader&, int) {});

  ServerManager& m = testing_support::NewManager();
  EXPECT_TRUE(m.IsRunning());
  // With link 0 recorded and the connection closed, a command reports the other-version text, not
  // an unreachable console.
  EXPECT_EQ(m.SendCommand("list").message(), kOtherLinkVersion);
  testing_support::RecordingReporter reporter;
  // Stop must still end the server without the link: the saving server writes saved.txt, and the
  // recorded server must no longer be alive.
  Status s = m.Stop(config, reporter);
  EXPECT_TRUE(s.ok()) << s.message();
  EXPECT_EQ(ReadText(ws_ / "servers/saved.txt"), "saved\n");
  EXPECT_FALSE(RecordedServerAlive(*record, ws_.path() + "/servers"));
}

}  // namespace
