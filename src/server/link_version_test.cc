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

// Reads one whole frame from a blocking socket.
bool readFrame(int fd, FrameType* type, std::string* payload) {
  std::string bytes;
  for (;;) {
    bool complete = false;
    if (!TakeFrame(&bytes, type, payload, &complete)) return false;
    if (complete) return true;
    char chunk[4096];
    ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n <= 0) return false;
    bytes.append(chunk, static_cast<size_t>(n));
  }
}

void writeRecord(const RunFiles& files, int64_t link) {
  ServerRecord r{::getpid(), ProcessStartTime(::getpid()).value_or(1), ::getpid(), 1, BootId()};
  r.link = link;
  ASSERT_TRUE(ReplaceFile(files.record, EncodeRecord(r), 0600).ok());
}

// Plays the supervisor's end of every connection on files' socket: `answer`
// gets what the run said first and the connection.
class FakeSupervisor {
 public:
  FakeSupervisor(const RunFiles& files, std::function<void(FrameType, const std::string&, int)> answer) {
    Result<UniqueFd> listen = ListenSupervisor(files);
    EXPECT_TRUE(listen.ok()) << listen.status().message();
    listen_ = std::move(*listen);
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
        UniqueFd conn(fd);
        FrameType type;
        std::string payload;
        if (readFrame(fd, &type, &payload)) answer(type, payload, fd);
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
  auto reply = [](FrameType type, std::string payload) {
    return
        [type, payload](FrameType, const std::string&, int fd) { SendAll(fd, EncodeFrame(type, payload)); };
  };
  auto closeAtOnce = [](FrameType, const std::string&, int) {};
  auto silent = [](FrameType, const std::string&, int fd) {
    char c;
    ::recv(fd, &c, 1, 0);  // until the run gives up
  };
  struct Case {
    const char* name;
    std::function<void(FrameType, const std::string&, int)> peer;
    int64_t recordedLink;
    bool connects;
    std::string error;  // UnreachableText of the failure
  } cases[] = {
      {"same version", reply(FrameType::Hello, "2"), 2, true, ""},
      {"a later version", reply(FrameType::Hello, "3"), 3, false, kOtherLinkVersion},
      {"a supervisor that refuses the hello", reply(FrameType::Fail, "?"), 3, false, kOtherLinkVersion},
      {"from before versions: closes at the hello, its record has no version", closeAtOnce, 0, false,
       kOtherLinkVersion},
      {"ours, closing at once (out of descriptors)", closeAtOnce, 2, false, kConsoleUnreachable},
      {"ours, not answering", silent, 2, false, kConsoleUnreachable},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    writeRecord(files, c.recordedLink);
    FrameType saidType = FrameType::Ok;
    std::string said;
    {
      FakeSupervisor peer(files, [&](FrameType type, const std::string& payload, int fd) {
        saidType = type;
        said = payload;
        c.peer(type, payload, fd);
      });
      Result<UniqueFd> conn = ConnectSupervisor(files, 300);
      EXPECT_EQ(conn.ok(), c.connects);
      if (!conn.ok()) {
        EXPECT_EQ(UnreachableText(conn.status()), c.error);
      }
      if (!c.connects && c.recordedLink != 2) {
        EXPECT_EQ(Request(files, FrameType::Command, "list").message(), c.error);
      }
    }
    EXPECT_EQ(saidType, FrameType::Hello);
    EXPECT_EQ(said, "2");
  }
}

// Connects as a run from before versions did: no hello.
UniqueFd connectWithoutHello(const RunFiles& files) {
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  EXPECT_LT(files.socket.size(), sizeof addr.sun_path);
  std::strncpy(addr.sun_path, files.socket.c_str(), sizeof addr.sun_path - 1);
  EXPECT_EQ(::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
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
  ASSERT_TRUE(WaitFor(
      [&] { return ReadText(ws_ / "logs/console.log").value_or("").find("] Done (") != std::string::npos; },
      20s));
  RunFiles files = RunFilesOf(ws_.path());
  std::optional<ServerRecord> record = ReadRecord(files);
  ASSERT_TRUE(record);
  EXPECT_EQ(record->link, kLinkVersion);

  // A run of another version: one without hello, one with an older hello.
  for (bool withHello : {false, true}) {
    SCOPED_TRACE(withHello ? "older hello" : "no hello");
    UniqueFd old = connectWithoutHello(files);
    FrameType type;
    std::string payload;
    if (withHello) {
      ASSERT_TRUE(SendAll(old.get(), EncodeFrame(FrameType::Hello, "1")).ok());
      ASSERT_TRUE(readFrame(old.get(), &type, &payload));
      EXPECT_EQ(type, FrameType::Hello);
      EXPECT_EQ(payload, "2");
    }
    ASSERT_TRUE(SendAll(old.get(), EncodeFrame(FrameType::Command, "say hi")).ok());
    ASSERT_TRUE(readFrame(old.get(), &type, &payload));
    EXPECT_EQ(type, FrameType::Fail);
    EXPECT_EQ(payload, kOtherLinkVersion);
  }
  EXPECT_EQ(ReadText(ws_ / "logs/console.log").value_or("").find("say hi"), std::string::npos);

  // The supervisor becomes one from before versions: it closes at a hello,
  // and its record names no version.
  UniqueFd supervisor = OpenProcessIfSame(record->supervisor, record->supervisorStart);
  ASSERT_TRUE(supervisor.valid());
  PidfdSignal(supervisor.get(), SIGSTOP);
  struct Resume {
    int fd;
    ~Resume() { PidfdSignal(fd, SIGCONT); }
  } resume{supervisor.get()};
  ServerRecord old = *record;
  old.link = 0;
  ASSERT_TRUE(ReplaceFile(files.record, EncodeRecord(old), 0600).ok());
  FakeSupervisor peer(files, [](FrameType, const std::string&, int) {});

  ServerManager& m = testing_support::NewManager();
  EXPECT_TRUE(m.IsRunning());
  EXPECT_EQ(m.SendCommand("list").message(), kOtherLinkVersion);
  testing_support::RecordingReporter reporter;
  Status s = m.Stop(config, reporter);
  EXPECT_TRUE(s.ok()) << s.message();
  EXPECT_EQ(ReadText(ws_ / "servers/saved.txt"), "saved\n");
  EXPECT_FALSE(RecordedServerAlive(*record, ws_.path() + "/servers"));
}

}  // namespace
