// ServerManager: this run's view of the workspace's server. The server is
// owned by a supervisor process (supervisor.h) that outlives any run; the
// manager finds it, mirrors its console lines into this run's buffer, and
// starts, feeds and stops it.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/reporter.h"
#include "base/status.h"
#include "server/console_buffer.h"
#include "server/server_control.h"
#include "server/server_link.h"
#include "server/supervisor.h"
#include "workspace/config.h"

/// The lines of the console buffer from a position, with the count at that moment.
struct LinesSince {
  std::vector<std::string> lines;
  size_t count = 0;
};

/// Console lines numbered above some n, as linesAfter returns them.
struct ConsoleLines {
  std::vector<std::string> lines;  // oldest first
  std::vector<uint64_t> numbers;   // each line's number
  uint64_t last = 0;               // the number of the newest line this run holds; 0 before the first
  uint64_t skipped = 0;            // lines numbered above n that are not among them
};

/// How Stop waits: the grace after "stop", the pause between tests, and the
/// clock and sleep it uses (tests replace them).
struct StopTiming {
  std::chrono::milliseconds timeout{30000};
  std::chrono::milliseconds interval{500};
  std::function<std::chrono::steady_clock::time_point()> now = [] {
    return std::chrono::steady_clock::now();
  };
  std::function<void(std::chrono::milliseconds)> sleep;  // empty: a real sleep
};

/// The process-wide server manager; created empty, never destroyed.
class ServerManager : public ServerControl {
 public:
  static ServerManager& Instance();

  /// An empty manager; the program uses Instance(), tests make their own
  /// (and never destroy them: background readers may still use them).
  ServerManager();

  /// True while the workspace's server process runs: one started by this
  /// run or by an earlier one. Only asks: a live connection to its
  /// supervisor answers; else the supervisor's lock (held: running, even
  /// when its console cannot be reached); else the process record (a server
  /// whose supervisor has died). Starts no thread and opens no connection;
  /// run files left by a dead supervisor are removed.
  bool IsRunning() override;
  /// Pauses saving on the running server for a consistent copy (HoldSaving
  /// of save_hold.h, through its supervisor).
  Result<SaveHold> HoldSaving(std::chrono::milliseconds wait) override;
  /// What the server is doing: IsRunning, and between a crash and its
  /// restart how long until the restart (run/restart). Opens no connection.
  ServerState State() override;
  /// Follows the workspace's server: connects to its supervisor unless this
  /// run follows it already, takes the lines this run has not seen yet into
  /// the buffer, and keeps receiving them on a background thread. A
  /// supervisor that cannot be reached is asked again at most every 10 s.
  /// Returns IsRunning(). Start attaches by itself; the live view and the
  /// requests that need a fresh state (SendCommand, Stop) call it.
  bool Attach();
  /// Appends one line of server output to this run's buffer (the supervisor
  /// writes the console log).
  void logLine(std::string_view line);

  /// The console lines this run holds numbered above n, oldest first.
  ///
  /// Every line that enters this run's buffer (from any supervisor this run
  /// follows, or logLine) gets the next number: the first is 1, and numbers
  /// only increase for the life of the run; they mean nothing to another run
  /// or to the console log. The buffer keeps the newest 1000 lines. Lines a
  /// supervisor printed that never reached this run (they had left its own
  /// window before this run attached or caught up) take their numbers too.
  ///
  /// linesAfter(0) gives every line held; linesAfter(r.last) of an earlier
  /// answer r gives exactly the lines that arrived since, however often a
  /// line repeats and however far the window has slid. Lines above n that
  /// were pushed out of the window or never arrived are counted in
  /// `skipped`. A number above `last` gives no lines. Only reads
  /// the buffer: call Attach() first to follow a server another run started.
  /// Thread-safe, like every member.
  ConsoleLines linesAfter(uint64_t n);
  /// Copies of the last n lines, oldest first. Only reads the buffer.
  std::vector<std::string> recentLines(size_t n);
  /// Copies of the lines from position k of the current window to the end,
  /// and the count.
  LinesSince linesSince(size_t k);
  /// The process id of the running server.
  std::optional<pid_t> Pid();

  /// Launches the server through a new supervisor and returns at once. What
  /// finishing a restore cut short did goes to `reporter`.
  Status Start(const Config& config, Reporter& reporter = QuietReporter()) override;
  /// Becomes the server's supervisor in this process, in the foreground: the
  /// checks of Start, then the server runs until it ends for good. SIGINT,
  /// SIGTERM and SIGHUP stop it the normal way (Stop). Other runs reach it
  /// as they reach a server started by Start.
  Status RunForeground(const Config& config, Reporter& reporter = QuietReporter());
  /// Writes one line to the server's standard input. A text that is not one
  /// command line (CheckCommand) is refused and nothing is sent.
  Status SendCommand(std::string_view line) override;
  /// Asks the supervisor for a countdown ("stop <seconds>", "restart
  /// <seconds>"), for a stop or restart at once that ends a pending one
  /// ("stop now", "restart now"; the restart under the same supervisor), or
  /// to cancel the pending one ("cancel"); its refusal says why.
  Status Countdown(std::string_view request) override;
  /// linesAfter(*mark) of the server this run follows (attaching first).
  std::vector<std::string> ConsoleAfter(uint64_t* mark) override;
  /// Sends "stop", waits up to 30 s, kills when needed: only the run that
  /// was running when the stop was sent, never a later one. Between a crash
  /// and its restart the stop cancels the restart, and the server stays down.
  /// Its steps ("正在保存存档并关闭服务器（发送 stop）...") and the kill's
  /// note go to `reporter`.
  Status Stop(const Config& config, Reporter& reporter = QuietReporter()) override;

  /// Replaces Stop's timing.
  void SetStopTiming(StopTiming timing);
  /// Replaces the times of the supervisors this manager starts.
  void SetSupervisorTiming(SupervisorTiming timing);
  /// The program started as the supervisor; default /proc/self/exe.
  void SetSupervisorProgram(std::string path);

 private:
  // The supervisor this run follows; a new attachment gets a new generation,
  // so the reader of an earlier one can never change the state of a later one.
  struct Link {
    uint64_t generation = 0;
    std::string supervisor;  // its id, to resume after a lost connection
    uint64_t lastSeq = 0;    // running number of the last line received
    pid_t pid = 0;
    bool connected = false;  // the reader still receives the stream
    bool running = false;    // the server's exit has not been reported
  };

  // How Stop and Kill reach the server: through its console, or (when the
  // console cannot be reached) by signalling the recorded process.
  struct Target {
    bool console = false;
    std::optional<ServerRecord> record;
    bool orphan = false;  // its supervisor has died
  };

  // What Start has checked and opened before a supervisor takes over.
  struct Prepared {
    SupervisorRequest request;
    UniqueFd startLock;  // held until the supervisor has its own lock
  };
  Result<Prepared> prepareStart(const Config& config, Reporter& reporter);

  bool refresh(const RunFiles& files, const std::string& serversDir, bool holdingStartLock);
  bool checkRecord(const RunFiles& files, const std::string& serversDir, bool holdingStartLock);
  Result<Target> target(const RunFiles& files);
  enum class Attached { Running, Ended, Failed };
  Attached attach(const RunFiles& files);
  void cleanStale(const RunFiles& files, bool holdingStartLock);

  std::mutex mu_;
  ConsoleBuffer buf_;
  Link link_;
  std::optional<ServerRecord> orphan_;  // a server whose supervisor has died
  // The supervisor lives (its lock is held) but its console cannot be reached.
  bool unreachable_ = false;
  bool otherVersion_ = false;  // ... because it speaks another version of the link
  std::chrono::steady_clock::time_point unreachableSince_;
  StopTiming timing_;
  SupervisorTiming supervisorTiming_;
  std::string supervisorProgram_ = "/proc/self/exe";
  std::atomic<bool> attaching_{false};
};
