#include "server/supervisor.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <list>
#include <memory>
#include <mutex>
#include <set>
#include <thread>

#include "alerts/alerts.h"
#include "base/clock.h"
#include "base/fs.h"
#include "base/guarded.h"
#include "base/log_file.h"
#include "base/text.h"
#include "base/thread.h"
#include "schedule/schedule_store.h"
#include "schedule/schedule_ticker.h"
#include "server/console_buffer.h"
#include "server/console_command.h"
#include "server/countdown.h"
#include "server/crash_restart.h"
#include "server/exit_cause.h"
#include "server/hang_watcher.h"
#include "server/launch.h"
#include "server/messages.h"
#include "server/restart_pause.h"
#include "server/save_hold.h"
#include "server/save_hold_keeper.h"
#include "server/server_link.h"
#include "server/server_process.h"
#include "workspace/config.h"
#include "workspace/panel_log.h"

extern char** environ;

bool IsSupervisorRole(const char* arg0) {
  const char* v = std::getenv(kSupervisorRoleVariable);
  return v && std::strcmp(v, "1") == 0 && arg0 && std::strcmp(arg0, kSupervisorArg0) == 0;
}

std::vector<std::string> EncodeSupervisorArgs(const SupervisorRequest& r) {
  std::vector<std::string> args{r.root,
                                r.core,
                                r.version,
                                r.dir,
                                std::to_string(r.timing.hangInterval.count()),
                                std::to_string(r.timing.hangLimit.count()),
                                std::to_string(r.timing.startWindow.count()),
                                std::to_string(r.timing.recoveryWindow.count()),
                                r.program};
  args.insert(args.end(), r.args.begin(), r.args.end());
  return args;
}

namespace {

ScheduledRunner& scheduledRunner() {
  static ScheduledRunner runner;
  return runner;
}

}  // namespace

void SetScheduledRunner(ScheduledRunner runner) { scheduledRunner() = std::move(runner); }

namespace {

// A line is kept when it fits in 1 MiB together with its line feed.
constexpr size_t kMaxLine = 1u << 20;
constexpr size_t kReadChunk = 65536;
// After the server's exit, what it wrote is still read; a pipe that stays
// busy or quiet longer is left to whoever else holds it.
constexpr auto kQuietAfterExit = std::chrono::milliseconds(500);
constexpr auto kDrainAfterExit = std::chrono::seconds(2);
// A run that stops reading is dropped rather than letting its backlog grow.
constexpr size_t kMaxQueued = 16u << 20;
constexpr auto kCommandWait = std::chrono::seconds(2);
constexpr auto kFinalDrain = std::chrono::seconds(2);
constexpr auto kExitLookInterval = std::chrono::milliseconds(200);
constexpr auto kRetryAfterError = std::chrono::milliseconds(100);
constexpr auto kAcceptPause = std::chrono::milliseconds(1000);
// The server's own last lines a failed start shows.
constexpr size_t kFailedStartLines = 12;
// The server's own last lines a crash alert carries.
constexpr size_t kCrashAlertLines = 10;
// How often the free space of the workspace's disk is looked at.
constexpr auto kDiskCheckInterval = std::chrono::minutes(5);
// A stop at the end of a countdown kills a server that has not ended by then.
constexpr auto kCountdownStopWait = std::chrono::seconds(30);
// How often the schedules look at a clock that a test drives.
constexpr auto kDrivenClockLook = std::chrono::milliseconds(100);
// How long an ending supervisor waits for alerts still on their way.
constexpr auto kAlertDrain = std::chrono::seconds(15);

struct Client {
  SaveHoldKeeper::ClientId id = 0;
  UniqueFd fd;
  std::string in;   // request bytes (event loop only)
  std::string out;  // bytes waiting to be sent (with console_ held)
  size_t sent = 0;
  size_t replay = 0;  // unsent bytes of the replayed lines at the front of out
  bool attached = false;
  bool otherVersion = false;  // said hello in another version
  bool dead = false;
};

class Supervisor {
 public:
  Supervisor(Config config, RunFiles files, SupervisorTiming timing)
      : config_(std::move(config)),
        files_(std::move(files)),
        timing_(timing),
        alerts_(config_),
        crash_(config_, files_) {
    RotatingLog::Options options{.maxBytes = static_cast<uint64_t>(std::max<int64_t>(config_.LogMaxMiB, 1)) << 20,
                                 .keep = static_cast<int>(std::clamp<int64_t>(config_.LogKeep, 0, 10000))};
    console_.Acquire()->log =
        std::make_unique<RotatingLog>(JoinPath(config_.LogsDir(), "console.log"), options);
    countdown_.Acquire()->countdown =
        Countdown(CountdownTexts{.stop = config_.CountdownStopText, .restart = config_.CountdownRestartText});
    if (const char* clock = std::getenv(kScheduleClockVariable)) scheduleClock_ = clock;
  }

  /// Launches the server. The report pipe (invalid in the foreground) is
  /// answered once the server has come up, or with its last lines when it
  /// ends before.
  Status Setup(const LaunchCommand& command, std::vector<std::string> env, UniqueFd* report);
  /// Serves until the server has ended for good; true when that end was a
  /// crash that was not restarted.
  bool Serve();
  /// Why the start failed, when the first run never came up; "" otherwise.
  std::string startFailure() const { return startFailure_; }
  /// Waits, at most `wait`, for the alerts still on their way (before the
  /// process ends; the workspace is let go of by then).
  void drainAlerts(std::chrono::milliseconds wait) { alerts_.Drain(wait); }

 private:
  struct ConsoleState;
  ServerProcess* proc() const { return proc_.load(); }
  Status launch();
  ProcessEnd collect();
  enum class Restart { Launched, Cancelled, Failed };
  Restart restartAfter(std::chrono::seconds pause);
  bool takeStop();
  std::string notRunning();
  void stopHungServer();
  void settleStart(bool up);
  bool claimStartFailure();
  std::string failedStartText(const ProcessEnd& end);
  std::vector<std::string> runLines(size_t max);
  void alertCrash(bool restarting);
  void checkDisk();
  Status countdownRequest(const std::string& payload);
  void carryOut(Countdown::Actions actions);
  void stopForCountdown(CountdownKind kind, const char* event);
  // Schedules: the event loop looks at each minute and queues the runs that
  // are due; the task thread carries them out one at a time.
  std::time_t wallNow() const;
  int tickSchedules(int timeout);
  void checkSchedules(std::time_t now);
  void runTasks();
  void endTasks();
  int tickCountdown(int timeout);
  void recordCountdown();
  int checkRecovery(int timeout);
  int startPollTimeout(int timeout);
  void logLine(std::string line, bool toConsoleLog);
  void logLines(std::vector<std::string>* lines);
  void pump();
  void finish();
  void eventLoop();
  void wake();
  void handleRequest(Client* c, FrameType type, const std::string& payload);
  Status writeCommand(const std::string& line);
  Status flushInput(std::chrono::steady_clock::time_point deadline);
  void acceptClients();
  void queueAttach(Client* c, const std::string& payload);
  std::string stateFrame(const ConsoleState& console) const;
  // Saving held off for one run's consistent backup: the keeper decides,
  // the event loop carries out what it says.
  void checkHold();
  void carryOut(SaveHoldKeeper::Actions actions);
  int holdPollTimeout(int timeout);

  Config config_;
  RunFiles files_;
  SupervisorTiming timing_;
  // Never waits for a receiver: a restart, a stop or the console never
  // waits for an alert.
  Alerts alerts_;
  UniqueFd lifetimeLock_;
  UniqueFd listen_;  // event loop only after Setup
  UniqueFd wakeRead_, wakeWrite_;
  // Kept open to make room for one more descriptor when they run out.
  UniqueFd reserve_;
  std::chrono::steady_clock::time_point acceptPausedUntil_;
  // The rest of a command line the server has not taken yet (event loop only).
  std::string input_;
  // The server process of the current run. The crashed run before it stays
  // alive (procs_) so that a thread still holding it never sees it freed.
  std::atomic<ServerProcess*> proc_{nullptr};
  std::vector<std::unique_ptr<ServerProcess>> procs_;
  LaunchCommand command_;
  std::vector<std::string> env_;
  CrashRestart crash_;
  std::unique_ptr<HangWatcher> hangWatcher_;
  // The pause before a restart: an operator's stop cancels
  // it, and a restart is launched under the same lock, so that a stop either
  // cancels it or reaches the new run.
  // The pause before a restart: an operator's stop cancels it, and a
  // restart is launched with restartWait_ held, so that a stop either
  // cancels it or reaches the new run.
  struct RestartWait {
    bool cancelled = false;
    std::chrono::steady_clock::time_point at;
  };
  Guarded<RestartWait> restartWait_;
  std::condition_variable stopCv_;
  // Between a crash and its restart (set with restartWait_ held): a backup
  // is told to come back later, a command is answered with the time left.
  std::atomic<bool> restarting_{false};
  // The hang watch asks the event loop, the only writer of the server's
  // input, to send "stop": not an operator's stop.
  std::atomic<bool> hangStop_{false};
  // The hang watch stopped this run (and said so to the alert targets).
  std::atomic<bool> hungRun_{false};
  // A run started again after a crash: once it has run for the recovery
  // window after its Done line, the alert targets hear it has recovered (the
  // event loop tells them; Serve's thread starts and ends the wait).
  struct Recovery {
    bool pending = false;  // the current run follows a crash
    std::optional<std::chrono::steady_clock::time_point> at;  // its Done line came; recovered then
    int64_t restarts = 0;
  };
  Guarded<Recovery> recovery_;
  // A stop or restart announced to the players (the event loop ticks it;
  // a run's end clears it). At its end the server is stopped; the kill
  // after kCountdownStopWait names the run it was meant for.
  struct CountdownState {
    Countdown countdown;
    std::optional<std::chrono::steady_clock::time_point> killAt;
    uint64_t run = 0;
  };
  Guarded<CountdownState> countdown_;
  // The countdown's stop is a restart: the next run starts when this one ends.
  std::atomic<bool> plannedRestart_{false};
  // The schedules (event loop only): which runs are due, when to look next,
  // the schedule file's error last told.
  std::optional<ScheduleTicker> ticker_;
  std::time_t nextLook_ = 0;  // the first look at once
  std::string scheduleError_;
  std::string scheduleClock_;  // a test's clock file (kScheduleClockVariable)
  // The runs queued for the task thread and the one it carries out.
  struct Tasks {
    std::deque<std::pair<Schedule, std::time_t>> queue;
    std::string running;
    bool stopping = false;
  };
  Guarded<Tasks> tasks_;
  std::condition_variable tasksCv_;
  std::thread taskThread_;
  // What run/countdown says (event loop only).
  std::optional<std::pair<CountdownKind, std::time_t>> countdownRecorded_;
  // The first run's start: the run that started us waits on the report pipe
  // until the server has come up (its Done line, or alive for kStartWindow)
  // or has ended.
  struct FirstStart {
    UniqueFd report;
    bool settled = false;
    std::chrono::steady_clock::time_point deadline;
  };
  Guarded<FirstStart> start_;
  std::string startFailure_;  // Serve's thread only
  UniqueFd output_;
  std::string id_;
  std::string lastEnd_;  // how the last run ended, in words (Serve's thread only)

  // What the output pump, the event loop and the runs share. Held also
  // while the server process is reaped or killed, so that a kill never
  // reaches a process that has been reaped.
  struct ConsoleState {
    ConsoleBuffer buf;
    uint64_t seq = 0;        // running number of the newest line
    uint64_t run = 0;        // counts the launches: a restart is a new run
    uint64_t runStart = 0;   // the kernel start time of the current run's process
    uint64_t launchSeq = 0;  // the number of the current run's launch line
    // logs/console.log: rotated by size and day, and a file moved away by
    // hand is followed by a new one.
    std::unique_ptr<RotatingLog> log;
    bool exited = false;
    bool closing = false;
    std::list<Client> clients;
    SaveHoldKeeper::ClientId lastClient = 0;
    // Fed the run's starts and ends and the output by Serve's thread, and
    // everything else by the event loop.
    SaveHoldKeeper hold;
  };
  Guarded<ConsoleState> console_;
};

Status Supervisor::Setup(const LaunchCommand& command, std::vector<std::string> env, UniqueFd* report) {
  if (Status s = EnsureRunDir(files_); !s.ok()) return s;
  Result<UniqueFd> lock = LockSupervisor(files_);
  if (!lock.ok()) return lock.status();
  lifetimeLock_ = std::move(*lock);
  // Listening before the launch: runs that connect early wait in the backlog.
  Result<UniqueFd> listen = ListenSupervisor(files_);
  if (!listen.ok()) return listen.status();
  listen_ = std::move(*listen);
  Result<Pipe> wake = MakePipe(O_NONBLOCK);
  if (!wake.ok()) return wake.status();
  wakeRead_ = std::move(wake->read);
  wakeWrite_ = std::move(wake->write);
  reserve_.reset(::open("/dev/null", O_RDONLY | O_CLOEXEC));

  command_ = command;
  env_ = std::move(env);
  if (Status s = launch(); !s.ok()) {
    ::unlink(files_.socket.c_str());
    return s;
  }
  id_ = std::to_string(::getpid()) + "." + std::to_string(ProcessStartTime(::getpid()).value_or(0));
  auto start = start_.Acquire();
  start->report = std::move(*report);
  start->deadline = std::chrono::steady_clock::now() + timing_.startWindow;
  return {};
}

// Starts the server and records it; also each restart after a crash.
Status Supervisor::launch() {
  Result<std::unique_ptr<ServerProcess>> launched = ServerProcess::Launch(command_, env_);
  if (!launched.ok()) return launched.status();
  ServerProcess* p = launched->get();
  output_ = p->TakeOutput();

  ServerRecord record;
  record.pid = p->pid();
  record.start = ProcessStartTime(p->pid()).value_or(0);
  record.supervisor = ::getpid();
  record.supervisorStart = ProcessStartTime(::getpid()).value_or(0);
  record.boot = BootId();
  record.link = kLinkVersion;
  // Without its record a server could not be told apart from a stranger once
  // this supervisor is gone, and the next start would run a second one.
  Status recorded = record.start ? ReplaceFile(files_.record, EncodeRecord(record), 0600)
                                 : Status::Error("无法读取服务器进程的启动时间");
  if (!recorded.ok()) {
    p->Kill();
    p->WaitExit();
    p->Reap();
    output_.reset();
    return Status::Wrap("无法记录服务器进程", recorded);
  }
  // A new server saves: what an earlier one's paused saving left is void.
  ::unlink(files_.savingOff.c_str());
  crash_.Started();
  hungRun_ = false;
  if (hangWatcher_) hangWatcher_->Reset();
  {
    auto console = console_.Acquire();
    // Runs before the last one ended at least one pause ago: nothing uses them.
    if (procs_.size() > 1) procs_.erase(procs_.begin(), procs_.end() - 1);
    procs_.push_back(std::move(*launched));
    proc_.store(p);
    console->exited = false;
    ++console->run;
    console->runStart = record.start;
    console->hold.RunStarted();
  }
  restarting_ = false;
  logLine("[panel] 服务器进程已启动 (PID " + std::to_string(p->pid()) + ")", true);
  {
    auto console = console_.Acquire();
    console->launchSeq = console->seq;
  }
  PanelLog(config_, "START  core=%s ver=%s", config_.Core.c_str(), config_.MCVersion.c_str());
  return {};
}

// Collects the exit of the current run's process.
ProcessEnd Supervisor::collect() {
  proc()->WaitExit();
  int status;
  {
    auto console = console_.Acquire();
    status = proc()->Reap();
  }
  // Every end of the server is recorded, before any run can hear of it.
  PanelLog(config_, "STOP   (进程退出)");
  {
    auto console = console_.Acquire();
    console->exited = true;
    console->hold.RunEnded();
  }
  wake();  // a backup that paused this server's saving hears of it now
  return ProcessEndOfWaitStatus(status);
}

// Waits out the pause after a crash and starts the server again, unless a
// stop comes meanwhile.
Supervisor::Restart Supervisor::restartAfter(std::chrono::seconds pause) {
  {
    auto wait = restartWait_.Acquire();
    restarting_ = true;
    wait->at = std::chrono::steady_clock::now() + pause;
    // Every run can tell the pause from a running server without asking us.
    WriteRestartPause(files_,
                      RestartPause{::getpid(), ProcessStartTime(::getpid()).value_or(0), BootId(), wait->at});
  }
  logLine(
      "[panel] 服务器进程意外退出（" + lastEnd_ + "），" + std::to_string(pause.count()) + " 秒后自动重启",
      true);
  auto wait = restartWait_.Acquire();
  auto at = wait->at;
  bool stopped = stopCv_.wait_until(wait.lock(), at, [&] { return wait->cancelled || crash_.stopAsked(); });
  RemoveRestartPause(files_);
  if (stopped) {
    restarting_ = false;
    wait.lock().unlock();
    logLine("[panel] 已取消自动重启", true);
    return Restart::Cancelled;
  }
  Status s = launch();
  restarting_ = false;
  wait.lock().unlock();
  if (!s.ok()) {
    logLine("[panel] 自动重启失败: " + s.message(), true);
    crash_.RestartFailed(s.message());
    alerts_.Notify({AlertEvent::GaveUp, "", "自动重启失败: " + s.message()});
    return Restart::Failed;
  }
  return Restart::Launched;
}

// An operator's stop (a stop command or a kill): it wins over a restart.
// True when it came during the pause before one, which it cancels: no
// server runs to be sent anything.
bool Supervisor::takeStop() {
  auto wait = restartWait_.Acquire();
  crash_.StopAsked();
  if (!restarting_) return false;
  wait->cancelled = true;
  stopCv_.notify_all();
  return true;
}

// Why a command cannot reach the server now.
std::string Supervisor::notRunning() {
  auto wait = restartWait_.Acquire();
  if (!restarting_) return "服务器未在运行";
  return RestartPauseText(SecondsLeft(wait->at - std::chrono::steady_clock::now()));
}

// The hang watch found the server silent: the normal stop (stop, up to 30 s,
// then killed), and its end counts as a crash unless an operator stops it too.
void Supervisor::stopHungServer() {
  ServerProcess* p = proc();
  crash_.Hung();
  hungRun_ = true;
  logLine("[panel] 服务器 2 分钟未回应状态查询，正在关闭并按崩溃处理", true);
  PanelLog(config_, "HANG   (无响应，正在关闭)");
  alerts_.Notify({AlertEvent::Hung, "",
                  "服务器 " + std::to_string(std::chrono::duration_cast<std::chrono::seconds>(timing_.hangLimit).count()) +
                      " 秒未回应状态查询，正在关闭并按崩溃处理。"});
  // Only the event loop writes to the server's input.
  hangStop_ = true;
  wake();
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  for (;;) {
    {
      auto console = console_.Acquire();
      if (proc() != p || console->exited) return;
      if (std::chrono::steady_clock::now() >= deadline) {
        p->Kill();
        return;
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }
}

bool Supervisor::Serve() {
  if (scheduledRunner()) taskThread_ = StartSignalFreeThread([this] { runTasks(); });
  std::thread loop = StartSignalFreeThread([this] { eventLoop(); });
  if (config_.HangWatch) {
    HangWatcher::Options options;
    options.timing = HangWatch::Timing{timing_.hangInterval, timing_.hangLimit};
    // One unanswered ping never takes more than half the limit.
    options.pingTimeout = std::min(options.pingTimeout, timing_.hangLimit / 2);
    Config config = config_;
    options.port = [config] { return ConfiguredServerPort(config); };
    options.onHung = [this] { stopHungServer(); };
    hangWatcher_ = std::make_unique<HangWatcher>(std::move(options));
  }
  bool crashed = false;
  for (;;) {
    pump();
    ProcessEnd end = collect();
    // A run that ends before its recovery window did not recover.
    *recovery_.Acquire() = {};
    {
      auto countdown = countdown_.Acquire();
      countdown->countdown.Clear();
      countdown->killAt.reset();
    }
    if (plannedRestart_.exchange(false)) {
      // The countdown's restart, unless an operator's stop came since: under
      // the lock a stop takes, so that it either keeps the server down or
      // reaches the new run.
      settleStart(true);
      auto wait = restartWait_.Acquire();
      if (crash_.stopAsked()) break;
      if (Status s = launch(); s.ok()) continue;
      else
        logLine("[panel] 重启失败: " + s.message(), true);
      break;
    }
    bool neverUp = claimStartFailure();
    std::optional<std::chrono::seconds> pause = crash_.Ended(end, !neverUp);
    crashed = !pause && crash_.LastWasCrash();
    // A start that failed: the run that started us reports it, with the
    // server's own last words, once we have let go of the workspace.
    if (neverUp && crashed)
      startFailure_ = failedStartText(end);
    else if (crash_.LastWasCrash())
      alertCrash(pause.has_value());
    if (!pause) break;
    lastEnd_ = DescribeEnd(end, {});
    Restart restart = restartAfter(*pause);
    if (restart == Restart::Launched) {
      recovery_.Acquire()->pending = true;
      continue;
    }
    crashed = restart == Restart::Failed;
    break;
  }
  hangWatcher_.reset();
  finish();
  {
    auto start = start_.Acquire();
    if (start->report.valid())
      WriteAll(start->report.get(),
               startFailure_.empty() ? EncodeLaunchOk(proc()->pid()) : EncodeLaunchError(startFailure_), "");
    start->report.reset();
  }
  loop.join();
  endTasks();
  return crashed;
}

// The first run has come up (up) or the start is settled otherwise: the run
// that started us hears "OK" once.
void Supervisor::settleStart(bool up) {
  auto start = start_.Acquire();
  if (start->settled) return;
  start->settled = true;
  if (up && start->report.valid()) WriteAll(start->report.get(), EncodeLaunchOk(proc()->pid()), "");
  start->report.reset();
}

// At the end of a run: true when it was the first and had not come up; the
// start is settled as failed from here on.
bool Supervisor::claimStartFailure() {
  auto start = start_.Acquire();
  if (start->settled) return false;
  start->settled = true;
  return true;
}

// The current run's own last lines, at most `max`.
std::vector<std::string> Supervisor::runLines(size_t max) {
  std::vector<std::string> lines;
  {
    auto console = console_.Acquire();
    size_t n =
        static_cast<size_t>(std::min<uint64_t>(console->seq - console->launchSeq, console->buf.Count()));
    lines = console->buf.Recent(n);
  }
  // Our own notes are not the server's words.
  std::erase_if(lines, [](const std::string& l) { return l.starts_with("[panel] "); });
  if (lines.size() > max) lines.erase(lines.begin(), lines.end() - static_cast<ptrdiff_t>(max));
  return lines;
}

std::string Supervisor::failedStartText(const ProcessEnd& end) {
  std::string text = "服务器启动后随即退出（" + DescribeEnd(end, {}) + "），未自动重启";
  std::vector<std::string> lines = runLines(kFailedStartLines);
  if (lines.empty()) return text + "，也没有任何输出";
  text += "。服务器最后的输出:";
  for (const std::string& l : lines) text += "\n  " + l;
  return text;
}

// A run that had come up has crashed: the alert targets hear of it (the gate
// keeps a crash loop to one alert), and of giving up when no restart follows.
// A hang was told when the hang watch found it.
void Supervisor::alertCrash(bool restarting) {
  const CrashRecord& record = crash_.LastCrash();
  if (!hungRun_) {
    std::string details = record.cause;
    std::vector<std::string> lines = runLines(kCrashAlertLines);
    if (!lines.empty()) details += "\n服务器最后的输出:";
    for (const std::string& l : lines) details += "\n" + l;
    alerts_.Notify({AlertEvent::Crashed, "", details});
  }
  if (!restarting && record.gaveUp)
    alerts_.Notify({AlertEvent::GaveUp, "",
                    std::to_string(config_.RestartWindowMinutes) + " 分钟内已自动重启 " +
                        std::to_string(record.restarts) + " 次，不再重启（最后一次: " + record.cause + "）"});
}

// The restarted run has run its recovery window: the incident is over. The
// poll timeout until then, otherwise `timeout`.
int Supervisor::checkRecovery(int timeout) {
  std::optional<int64_t> restarts;
  {
    auto recovery = recovery_.Acquire();
    if (!recovery->at) return timeout;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*recovery->at -
                                                                      std::chrono::steady_clock::now());
    if (left.count() > 0) {
      int ms = static_cast<int>(left.count()) + 1;
      return timeout < 0 ? ms : std::min(timeout, ms);
    }
    restarts = recovery->restarts;
    *recovery = {};
  }
  alerts_.Notify({AlertEvent::Recovered, "", "第 " + std::to_string(*restarts) + " 次自动重启后已正常运行。"});
  return timeout;
}

// A countdown request of a run (event loop).
Status Supervisor::countdownRequest(const std::string& payload) {
  Result<Countdown::Actions> actions = Status::Error("");
  if (payload == "cancel") {
    actions = countdown_.Acquire()->countdown.Cancel();
  } else {
    size_t space = payload.find(' ');
    std::string kind = payload.substr(0, space);
    std::optional<int64_t> seconds =
        space == std::string::npos ? std::nullopt : ParseInt64(payload.substr(space + 1));
    bool now = space != std::string::npos && payload.substr(space + 1) == "now";
    if ((kind != "stop" && kind != "restart") || (!seconds && !now)) return Status::Error("无效的倒计时请求");
    {
      auto console = console_.Acquire();
      if (console->exited) return Status::Error(notRunning());
    }
    if (now) {
      // At once: a pending countdown is over.
      countdown_.Acquire()->countdown.Clear();
      stopForCountdown(kind == "stop" ? CountdownKind::Stop : CountdownKind::Restart,
                       kind == "stop" ? "STOP   (立即)" : "RESTART (立即)");
      recordCountdown();
      return {};
    }
    actions = countdown_.Acquire()->countdown.Begin(
        kind == "stop" ? CountdownKind::Stop : CountdownKind::Restart, std::chrono::seconds(*seconds),
        std::chrono::steady_clock::now(), std::time(nullptr));
    if (actions.ok())
      PanelLog(config_, "COUNTDOWN (%s %lld 秒)", kind == "stop" ? "关闭" : "重启",
               static_cast<long long>(*seconds));
  }
  if (!actions.ok()) return actions.status();
  if (payload == "cancel") PanelLog(config_, "COUNTDOWN (已取消)");
  carryOut(std::move(*actions));
  recordCountdown();
  return {};
}

// run/countdown follows the pending countdown, for every run's status (event loop).
void Supervisor::recordCountdown() {
  std::optional<std::pair<CountdownKind, std::time_t>> pending = countdown_.Acquire()->countdown.PendingEnd();
  if (pending == countdownRecorded_) return;
  countdownRecorded_ = pending;
  if (!pending) return RemoveCountdownRecord(files_);
  WriteCountdownRecord(files_, {.kind = pending->first,
                                .at = pending->second,
                                .supervisor = ::getpid(),
                                .supervisorStart = ProcessStartTime(::getpid()).value_or(0)});
}

// Announces what the countdown says, and at its end stops the server the
// way an operator's stop does (a restart starts it again once it has ended).
void Supervisor::carryOut(Countdown::Actions actions) {
  for (const std::string& line : actions.say) writeCommand(line);
  if (!actions.act) return;
  bool restart = *actions.act == CountdownKind::Restart;
  stopForCountdown(*actions.act, restart ? "RESTART (倒计时结束)" : "STOP   (倒计时结束)");
}

// Stops the server the way an operator's stop does (a restart starts it
// again once it has ended), killing it after kCountdownStopWait.
void Supervisor::stopForCountdown(CountdownKind kind, const char* event) {
  bool restart = kind == CountdownKind::Restart;
  PanelLog(config_, "%s", event);
  if (restart)
    plannedRestart_ = true;
  else
    takeStop();
  writeCommand("stop");
  uint64_t run = console_.Acquire()->run;
  auto countdown = countdown_.Acquire();
  countdown->killAt = std::chrono::steady_clock::now() + kCountdownStopWait;
  countdown->run = run;
}

// The countdown's due announcements and end, and the kill of a server its
// stop did not end; the poll timeout until its next step.
int Supervisor::tickCountdown(int timeout) {
  auto now = std::chrono::steady_clock::now();
  Countdown::Actions actions;
  std::optional<std::chrono::steady_clock::time_point> next;
  bool kill = false;
  uint64_t run = 0;
  {
    auto countdown = countdown_.Acquire();
    actions = countdown->countdown.Tick(now);
    if (countdown->killAt && now >= *countdown->killAt) {
      kill = true;
      run = countdown->run;
      countdown->killAt.reset();
    }
  }
  if (kill) {
    auto console = console_.Acquire();
    // Only the run the stop was meant for; under the lock that also guards the reaping.
    if (!console->exited && console->run == run) {
      PanelLog(config_, "KILL   (强制结束)");
      proc()->Kill();
    }
  }
  carryOut(std::move(actions));
  recordCountdown();
  {
    auto countdown = countdown_.Acquire();
    next = countdown->countdown.NextTick();
    if (countdown->killAt && (!next || *countdown->killAt < *next)) next = countdown->killAt;
  }
  if (!next) return timeout;
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*next - std::chrono::steady_clock::now());
  int ms = static_cast<int>(std::max<int64_t>(left.count(), 0)) + 1;
  return timeout < 0 ? ms : std::min(timeout, ms);
}

// The workspace's disk against the alertDiskFreeMiB setting.
void Supervisor::checkDisk() {
  if (std::optional<AlertNotice> low = CheckWorkspaceDisk(config_)) alerts_.Notify(*low);
}

// The schedules' clock: the wall clock, or the one a test drives.
std::time_t Supervisor::wallNow() const {
  if (scheduleClock_.empty()) return std::time(nullptr);
  Result<std::string> text = ReadFile(scheduleClock_);
  std::optional<int64_t> t = text.ok() ? ParseInt64(TrimSpace(*text)) : std::nullopt;
  return t ? static_cast<std::time_t>(*t) : 0;
}

// Looks at the schedules at each minute (the first look at once); the poll
// timeout until the next look.
int Supervisor::tickSchedules(int timeout) {
  if (!scheduledRunner()) return timeout;
  std::time_t now = wallNow();
  if (now >= nextLook_) {
    checkSchedules(now);
    nextLook_ = ScheduleTicker::NextLook(now);
  }
  int64_t ms = kDrivenClockLook.count();
  if (scheduleClock_.empty()) {
    auto wall = std::chrono::system_clock::now();
    ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::from_time_t(nextLook_) -
                                                               wall)
             .count();
    ms = std::max<int64_t>(ms, 0) + 1;
  }
  return timeout < 0 ? static_cast<int>(ms) : std::min(timeout, static_cast<int>(ms));
}

// Queues the runs that are due; reports those skipped and missed.
void Supervisor::checkSchedules(std::time_t now) {
  const std::string root = DirName(files_.dir);
  Result<std::vector<Schedule>> schedules = LoadSchedules(SchedulesFile(root));
  if (!schedules.ok()) {
    // Told once, not at every minute; the schedules wait until it is mended.
    if (schedules.message() != scheduleError_) PanelLog(config_, "TASK   %s", schedules.message().c_str());
    scheduleError_ = schedules.message();
    return;
  }
  scheduleError_.clear();
  if (!ticker_) ticker_.emplace(ReadSchedulesChecked(root));
  std::set<std::string> busy;
  {
    auto tasks = tasks_.Acquire();
    for (const auto& [s, at] : tasks->queue) busy.insert(s.name);
    if (!tasks->running.empty()) busy.insert(tasks->running);
  }
  std::optional<std::time_t> before = ticker_->checked();
  ScheduleTicker::Tick tick = ticker_->Check(*schedules, now, busy);
  if (ticker_->checked() != before) WriteSchedulesChecked(root, *ticker_->checked());
  auto named = [&](const std::string& name) -> const Schedule& {
    return *std::find_if(schedules->begin(), schedules->end(), [&](const Schedule& s) { return s.name == name; });
  };
  for (const MissedRuns& m : tick.missed)
    ReportRun(config_, root, named(m.name),
              {.at = m.last,
               .outcome = RunOutcome::Missed,
               .reason = (m.count > 1 ? "共 " + std::to_string(m.count) + " 次，" : std::string()) +
                         "当时服务器未在运行"});
  for (const SkippedRun& k : tick.skipped)
    ReportRun(config_, root, named(k.run.name), {.at = k.run.at, .outcome = RunOutcome::Skipped, .reason = k.reason});
  if (tick.start.empty()) return;
  {
    auto tasks = tasks_.Acquire();
    for (const DueRun& run : tick.start) tasks->queue.emplace_back(named(run.name), run.at);
  }
  tasksCv_.notify_all();
}

// The task thread: one run at a time, in the order they came due.
void Supervisor::runTasks() {
  for (;;) {
    std::pair<Schedule, std::time_t> next;
    {
      auto tasks = tasks_.Acquire();
      tasksCv_.wait(tasks.lock(), [&] { return tasks->stopping || !tasks->queue.empty(); });
      if (tasks->stopping) return;
      next = std::move(tasks->queue.front());
      tasks->queue.pop_front();
      tasks->running = next.first.name;
    }
    scheduledRunner()(next.first, next.second, alerts_);
    tasks_.Acquire()->running.clear();
  }
}

// The server has ended for good: the run under way is finished, those still
// queued are reported as skipped.
void Supervisor::endTasks() {
  std::deque<std::pair<Schedule, std::time_t>> left;
  {
    auto tasks = tasks_.Acquire();
    tasks->stopping = true;
    left.swap(tasks->queue);
  }
  tasksCv_.notify_all();
  if (taskThread_.joinable()) taskThread_.join();
  for (const auto& [s, at] : left)
    ReportRun(config_, DirName(files_.dir), s, {.at = at, .outcome = RunOutcome::Skipped, .reason = "服务器已停止"});
}

// The poll timeout while the first run has not come up: the loop wakes to
// settle it once the window is over.
int Supervisor::startPollTimeout(int timeout) {
  auto start = start_.Acquire();
  if (start->settled) return timeout;
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(start->deadline -
                                                                    std::chrono::steady_clock::now());
  if (left.count() <= 0) return 0;
  int ms = static_cast<int>(left.count()) + 1;
  return timeout < 0 ? ms : std::min(timeout, ms);
}

void Supervisor::logLine(std::string line, bool toConsoleLog) {
  line = TrimLineEnd(std::move(line));
  {
    auto console = console_.Acquire();
    if (toConsoleLog && console->log) console->log->Append(line);
    ++console->seq;
    std::string frame = EncodeLineFrame(console->seq, line);
    for (Client& c : console->clients)
      if (c.attached) c.out += frame;
    console->hold.SawLine(line);
    console->buf.Append(std::move(line));
  }
  wake();
}

// The lines of one read of the output: they arrived together, so they share
// one time stamp, one write to the console log and one wake-up of the loop.
void Supervisor::logLines(std::vector<std::string>* lines) {
  if (lines->empty()) return;
  bool done = false;
  for (const std::string& line : *lines) {
    crash_.SawLine(line);
    if (hangWatcher_) hangWatcher_->SawLine(line);
    done = done || IsDoneLine(line);
  }
  if (done) settleStart(true);
  if (done) {
    auto recovery = recovery_.Acquire();
    if (recovery->pending && !recovery->at) {
      recovery->at = std::chrono::steady_clock::now() + timing_.recoveryWindow;
      recovery->restarts = crash_.LastCrash().restarts;
      wake();
    }
  }
  bool attached = false, seen = false;
  {
    auto console = console_.Acquire();
    if (console->log) console->log->AppendLines(*lines);
    for (const Client& c : console->clients) attached |= c.attached;
    for (std::string& line : *lines) {
      ++console->seq;
      seen |= console->hold.SawLine(line);
      if (attached) {
        std::string frame = EncodeLineFrame(console->seq, line);
        for (Client& c : console->clients)
          if (c.attached) c.out += frame;
      }
      console->buf.Append(std::move(line));
    }
  }
  lines->clear();
  if (attached || seen) wake();
}

void Supervisor::pump() {
  // The output is read to its end whatever happens, so the server never
  // blocks on a full pipe: a line too long to keep is skipped, later lines
  // still arrive. The server's exit is watched as well: a process it started
  // may hold the pipe open long after the server itself has gone.
  std::string pending;    // the start of a line whose line feed has not come
  bool skipping = false;  // inside a line too long to keep
  std::vector<std::string> complete;
  auto take = [&](std::string_view data) {
    while (!data.empty()) {
      size_t nl = data.find('\n');
      if (nl == std::string_view::npos) {
        if (!skipping) pending.append(data);
        if (pending.size() >= kMaxLine) {
          pending.clear();
          skipping = true;
        }
        return;
      }
      if (!skipping && pending.size() + nl + 1 <= kMaxLine) {
        pending.append(data.substr(0, nl));
        complete.push_back(TrimLineEnd(std::move(pending)));
      }
      pending.clear();
      skipping = false;
      data.remove_prefix(nl + 1);
    }
  };

  std::vector<char> chunk(kReadChunk);
  // Without a pidfd (older kernels, sandboxes) the exit is looked for now and then.
  bool byPidfd = proc()->pidfd() >= 0;
  pollfd fds[2] = {{output_.get(), POLLIN, 0}, {proc()->pidfd(), POLLIN, 0}};
  std::optional<std::chrono::steady_clock::time_point> drainUntil;
  int errors = 0;
  for (;;) {
    int timeout = byPidfd ? -1 : static_cast<int>(kExitLookInterval.count());
    if (drainUntil) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*drainUntil -
                                                                        std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      timeout = static_cast<int>(std::min<int64_t>(left.count(), kQuietAfterExit.count()));
    }
    int n = ::poll(fds, drainUntil || !byPidfd ? 1 : 2, timeout);
    if (n < 0 && errno == EINTR) continue;
    // An error is not the end: the server goes on writing, and its exit must be seen.
    bool failed = n < 0;
    if (failed) std::this_thread::sleep_for(kRetryAfterError);
    if (!drainUntil) {
      bool exited = !byPidfd || failed ? proc()->Exited() : n > 0 && fds[1].revents != 0;
      if (exited) drainUntil = std::chrono::steady_clock::now() + kDrainAfterExit;
    } else if (n == 0) {
      break;  // exited, and nothing more came for a while
    }
    if (n <= 0) continue;
    if (!fds[0].revents) continue;
    ssize_t r = ::read(output_.get(), chunk.data(), chunk.size());
    if (r > 0) {
      errors = 0;
      take(std::string_view(chunk.data(), static_cast<size_t>(r)));
      logLines(&complete);
    } else if (r == 0) {
      break;
    } else if (errno != EINTR && ++errors > 100) {
      break;
    }
  }
  if (!pending.empty() && !skipping) logLine(std::move(pending), true);
  output_.reset();
}

void Supervisor::finish() {
  std::unique_ptr<RotatingLog> log;
  {
    auto console = console_.Acquire();
    log = std::move(console->log);
  }
  // Outside the lock: a compression under way is finished first.
  log.reset();
  logLine("[panel] 服务器进程已退出", false);
  // Gone from the workspace before anyone is told, so that a run which hears
  // of the exit may start the next server at once.
  ::unlink(files_.socket.c_str());
  ::unlink(files_.record.c_str());
  RemoveRestartPause(files_);
  RemoveCountdownRecord(files_);
  lifetimeLock_.reset();
  {
    auto console = console_.Acquire();
    std::string frame = EncodeFrame(FrameType::Exit, "");
    for (Client& c : console->clients)
      if (c.attached) c.out += frame;
    console->closing = true;
  }
  wake();
}

void Supervisor::wake() {
  char b = 1;
  [[maybe_unused]] ssize_t n = ::write(wakeWrite_.get(), &b, 1);
}

std::string Supervisor::stateFrame(const ConsoleState& console) const {
  // Between runs until it is closing: it serves on, and a stop still counts.
  return EncodeFrame(FrameType::State, EncodeState(id_, console.exited ? 0 : proc()->pid(),
                                                   console.exited && !console.closing));
}

void Supervisor::queueAttach(Client* c, const std::string& payload) {
  // "<id> <seq>": a run that was attached before asks only for what it missed.
  AttachMessage asked = DecodeAttach(payload);
  uint64_t after = asked.supervisor == id_ ? asked.lastSeq : 0;
  auto console = console_.Acquire();
  c->out += stateFrame(*console);
  uint64_t first = console->seq - console->buf.Count() + 1;
  size_t from = after >= first ? static_cast<size_t>(after - first + 1) : 0;
  std::vector<std::string> lines = console->buf.Since(from);
  uint64_t seq = first + from;
  for (const std::string& l : lines) c->out += EncodeLineFrame(seq++, l);
  c->out += EncodeFrame(FrameType::Sync, "");
  if (console->closing) c->out += EncodeFrame(FrameType::Exit, "");
  // However long the replay, it never counts against the backlog limit.
  c->replay = c->out.size() - c->sent;
  c->attached = true;
}

// Only the event loop writes to the server's input, and only finish() closes
// it after the exit has been seen. A line is written whole or not at all:
// what a server that stopped reading left of a line goes first, before any
// byte of the next one, so two lines never run into each other.
Status Supervisor::flushInput(std::chrono::steady_clock::time_point deadline) {
  while (!input_.empty()) {
    ssize_t n = ::write(proc()->input(), input_.data(), input_.size());
    if (n > 0) {
      input_.erase(0, static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) {
      auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return Status::FromErrno("write", "", EAGAIN);
      pollfd p{proc()->input(), POLLOUT, 0};
      ::poll(&p, 1, static_cast<int>(left.count()));
      continue;
    }
    int err = errno;
    input_.clear();
    return Status::FromErrno("write", "", err);
  }
  return {};
}

Status Supervisor::writeCommand(const std::string& line) {
  // Whoever sent it, a request is one console line and never more.
  if (Status s = CheckCommand(line); !s.ok()) return s;
  bool exited;
  {
    auto console = console_.Acquire();
    exited = console->exited;
  }
  if (exited) return Status::Error(notRunning());
  auto deadline = std::chrono::steady_clock::now() + kCommandWait;
  // The rest of an earlier line first; while it stays, nothing of this one is written.
  if (Status s = flushInput(deadline); !s.ok()) return s;
  input_ = line + "\n";
  size_t whole = input_.size();
  Status s = flushInput(deadline);
  // Begun but not finished: the rest follows as soon as the server reads.
  if (!s.ok() && !input_.empty() && input_.size() < whole) return {};
  if (!s.ok()) input_.clear();
  return s;
}

void Supervisor::handleRequest(Client* c, FrameType type, const std::string& payload) {
  if (type == FrameType::Hello || c->otherVersion) {
    // A run of another version hears why, in the one reply every request
    // of its own has.
    bool hello = type == FrameType::Hello;
    if (hello) c->otherVersion = ParseInt64(payload) != kLinkVersion;
    std::string reply = hello ? EncodeFrame(FrameType::Hello, std::to_string(kLinkVersion))
                              : EncodeFrame(FrameType::Fail, kOtherLinkVersion);
    auto console = console_.Acquire();
    c->out += reply;
    return;
  }
  std::string reply;
  switch (type) {
    case FrameType::Attach:
      queueAttach(c, payload);
      return;
    case FrameType::Countdown: {
      Status s = countdownRequest(payload);
      reply = s.ok() ? EncodeFrame(FrameType::Ok, "") : EncodeFrame(FrameType::Fail, s.message());
      break;
    }
    case FrameType::Command: {
      bool stop = IsStopCommand(payload);
      // An operator's stop now ends a countdown and wins over its restart.
      if (stop) {
        countdown_.Acquire()->countdown.Clear();
        plannedRestart_ = false;
      }
      // During the pause before a restart a stop cancels it: the server stays down.
      Status s = stop && takeStop() ? Status() : writeCommand(payload);
      if (stop && !s.ok()) {
        // A server that has just ended stays down all the same.
        auto console = console_.Acquire();
        if (console->exited) s = {};
      }
      reply = s.ok() ? EncodeFrame(FrameType::Ok, "") : EncodeFrame(FrameType::Fail, s.message());
      break;
    }
    case FrameType::Kill: {
      countdown_.Acquire()->countdown.Clear();
      plannedRestart_ = false;
      takeStop();
      std::optional<KillMessage> meant = DecodeKill(payload);
      auto console = console_.Acquire();
      // Only the run the stop was meant for; under the lock that also guards the reaping.
      if (!console->exited && (!meant || (meant->pid == proc()->pid() && meant->start == console->runStart)))
        proc()->Kill();
      reply = EncodeFrame(FrameType::Ok, "");
      break;
    }
    case FrameType::State: {
      auto console = console_.Acquire();
      reply = stateFrame(*console);
      break;
    }
    case FrameType::SaveHold: {
      // The run's backup asks for a consistent world: the server stops
      // writing ("save-off") and writes out everything it holds ("save-all
      // flush"); the answer comes once the server says the save is complete.
      SaveHoldKeeper::Actions actions;
      {
        auto console = console_.Acquire();
        actions = console->hold.Ask(c->id, payload, restarting_, std::chrono::steady_clock::now());
      }
      carryOut(std::move(actions));
      return;
    }
    case FrameType::Release: {
      SaveHoldKeeper::Actions actions;
      {
        auto console = console_.Acquire();
        actions = console->hold.Release(c->id);
      }
      carryOut(std::move(actions));
      return;
    }
    default:
      c->dead = true;
      return;
  }
  auto console = console_.Acquire();
  c->out += reply;
}

// Answers the holder once the save is complete, has failed, the server has
// exited or the time is up; turns saving back on when the hold is over.
void Supervisor::checkHold() {
  SaveHoldKeeper::Actions actions;
  {
    auto console = console_.Acquire();
    actions = console->hold.Tick(std::chrono::steady_clock::now());
  }
  carryOut(std::move(actions));
}

void Supervisor::carryOut(SaveHoldKeeper::Actions actions) {
  for (;;) {
    if (actions.writeMark) ReplaceFile(files_.savingOff, id_ + "\n", 0600);
    if (actions.removeMark) ::unlink(files_.savingOff.c_str());
    if (actions.answer || actions.drop) {
      auto console = console_.Acquire();
      for (Client& c : console->clients) {
        if (actions.answer && c.id == actions.answer->client)
          c.out += actions.answer->ok ? EncodeFrame(FrameType::Ok, "")
                                      : EncodeFrame(FrameType::Fail, actions.answer->error);
        if (actions.drop && c.id == *actions.drop) c.dead = true;
      }
    }
    if (!actions.send) return;
    Status written = writeCommand(*actions.send);
    auto console = console_.Acquire();
    actions = console->hold.Sent(written);
  }
}

int Supervisor::holdPollTimeout(int timeout) {
  auto now = std::chrono::steady_clock::now();
  std::optional<std::chrono::steady_clock::time_point> next;
  {
    auto console = console_.Acquire();
    next = console->hold.NextTick(now);
  }
  if (!next) return timeout;
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*next - now);
  int ms = static_cast<int>(std::max<int64_t>(left.count(), 0)) + 1;
  return timeout < 0 ? ms : std::min(timeout, ms);
}

void Supervisor::acceptClients() {
  for (;;) {
    int fd = ::accept4(listen_.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0 && (errno == EMFILE || errno == ENFILE)) {
      // Out of descriptors: the reserve makes room to take the waiting run
      // off the queue and close it (it finds the console unreachable); with
      // no room at all, accepting pauses rather than spinning on the queue.
      if (reserve_.valid()) {
        reserve_.reset();
        int refused = ::accept4(listen_.get(), nullptr, nullptr, SOCK_CLOEXEC);
        if (refused >= 0) ::close(refused);
        reserve_.reset(::open("/dev/null", O_RDONLY | O_CLOEXEC));
        if (refused >= 0 && reserve_.valid()) continue;
      }
      acceptPausedUntil_ = std::chrono::steady_clock::now() + kAcceptPause;
      return;
    }
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      if (errno != EAGAIN) acceptPausedUntil_ = std::chrono::steady_clock::now() + kAcceptPause;
      return;
    }
    UniqueFd conn(fd);
    ucred cred{};
    socklen_t len = sizeof cred;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || cred.uid != ::getuid()) continue;
    auto console = console_.Acquire();
    console->clients.emplace_back();
    console->clients.back().id = ++console->lastClient;
    console->clients.back().fd = std::move(conn);
  }
}

void Supervisor::eventLoop() {
  std::optional<std::chrono::steady_clock::time_point> drainUntil;
  auto nextDiskCheck = std::chrono::steady_clock::now();
  for (;;) {
    std::vector<pollfd> fds;
    std::vector<Client*> polled;
    bool closing, accepting, pending = false;
    {
      auto console = console_.Acquire();
      closing = console->closing;
      for (const Client& c : console->clients) pending |= c.out.size() > c.sent;
      fds.push_back({wakeRead_.get(), POLLIN, 0});
      accepting = !closing && std::chrono::steady_clock::now() >= acceptPausedUntil_;
      fds.push_back({accepting ? listen_.get() : -1, POLLIN, 0});
      fds.push_back({input_.empty() ? -1 : proc()->input(), POLLOUT, 0});
      for (Client& c : console->clients) {
        short events = POLLIN;
        if (c.out.size() > c.sent) events |= POLLOUT;
        fds.push_back({c.fd.get(), events, 0});
        polled.push_back(&c);
      }
    }
    checkHold();
    if (closing) {
      if (!drainUntil) drainUntil = std::chrono::steady_clock::now() + kFinalDrain;
      if (!pending || std::chrono::steady_clock::now() >= *drainUntil) return;
      listen_.reset();
    }
    int timeout = closing ? 100 : accepting ? -1 : static_cast<int>(kAcceptPause.count());
    timeout = tickSchedules(tickCountdown(checkRecovery(startPollTimeout(holdPollTimeout(timeout)))));
    auto now = std::chrono::steady_clock::now();
    if (now >= nextDiskCheck) {
      checkDisk();
      nextDiskCheck = now + kDiskCheckInterval;
    }
    int untilDiskCheck = static_cast<int>(
        std::chrono::duration_cast<std::chrono::milliseconds>(nextDiskCheck - now).count() + 1);
    timeout = timeout < 0 ? untilDiskCheck : std::min(timeout, untilDiskCheck);
    if (::poll(fds.data(), fds.size(), timeout) < 0) {
      // Not the end of serving (too many descriptors for the limit, no
      // memory for a moment): the server runs on, so the loop does too.
      if (errno != EINTR) std::this_thread::sleep_for(kRetryAfterError);
      continue;
    }

    if (fds[0].revents) {
      char drain[256];
      while (::read(wakeRead_.get(), drain, sizeof drain) > 0) {
      }
    }
    if (accepting && fds[1].revents) acceptClients();
    if (fds[2].revents) flushInput(std::chrono::steady_clock::now());
    if (hangStop_.exchange(false)) writeCommand("stop");
    if (startPollTimeout(-1) == 0) settleStart(true);
    checkHold();
    for (size_t k = 0; k < polled.size(); ++k) {
      Client* c = polled[k];
      short rev = fds[k + 3].revents;
      if (rev & (POLLIN | POLLHUP | POLLERR)) {
        char chunk[65536];
        ssize_t n = ::recv(c->fd.get(), chunk, sizeof chunk, 0);
        if (n > 0) {
          if (!c->attached) c->in.append(chunk, static_cast<size_t>(n));
        } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
          c->dead = true;
        }
      }
      while (!c->dead && !c->attached) {
        FrameType type;
        std::string payload;
        bool complete;
        if (!TakeFrame(&c->in, &type, &payload, &complete)) c->dead = true;
        if (!complete) break;
        handleRequest(c, type, payload);
      }
      // A run that held saving off has ended, however: saving goes back on.
      if (c->dead) {
        SaveHoldKeeper::Actions actions;
        {
          auto console = console_.Acquire();
          actions = console->hold.Closed(c->id);
        }
        carryOut(std::move(actions));
      }
    }
    checkHold();
    std::vector<SaveHoldKeeper::ClientId> gone;
    auto console = console_.Acquire();
    for (auto it = console->clients.begin(); it != console->clients.end();) {
      Client& c = *it;
      while (!c.dead && c.out.size() > c.sent) {
        ssize_t n =
            ::send(c.fd.get(), c.out.data() + c.sent, c.out.size() - c.sent, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
          c.sent += static_cast<size_t>(n);
          c.replay -= std::min(c.replay, static_cast<size_t>(n));
        } else {
          if (n < 0 && errno != EAGAIN && errno != EINTR) c.dead = true;
          break;
        }
      }
      if (c.sent == c.out.size()) {
        c.out.clear();
        c.sent = 0;
      } else if (c.sent > (1u << 20)) {
        c.out.erase(0, c.sent);
        c.sent = 0;
      }
      if (c.out.size() - c.sent - c.replay > kMaxQueued) c.dead = true;
      if (c.dead) {
        gone.push_back(c.id);
        it = console->clients.erase(it);
      } else {
        ++it;
      }
    }
    // Outside the lock: a hold that ends sends "save-on".
    console.lock().unlock();
    for (SaveHoldKeeper::ClientId id : gone) {
      SaveHoldKeeper::Actions actions;
      {
        auto console = console_.Acquire();
        actions = console->hold.Closed(id);
      }
      carryOut(std::move(actions));
    }
  }
}

// Whatever the starting run's own parent left open (a terminal's or a test
// harness's pipes) must not live on in a server that runs for days.
void closeInherited(int first) {
  if (::syscall(SYS_close_range, first, ~0u, 0) == 0) return;
  std::vector<int> open;
  if (DIR* d = ::opendir("/proc/self/fd")) {
    while (dirent* e = ::readdir(d)) {
      std::optional<int64_t> fd = ParseInt64(e->d_name);
      if (fd && *fd >= first && *fd != ::dirfd(d)) open.push_back(static_cast<int>(*fd));
    }
    ::closedir(d);
  }
  for (int fd : open) ::close(fd);
}

// The settings of running unattended come from config.json as it is at the
// start; the START events name what the starting run asked for.
Config supervisorConfig(const SupervisorRequest& request) {
  Result<Config> loaded = LoadConfig();
  Config config = loaded.ok() ? *loaded : Config{};
  config.Core = request.core;
  config.MCVersion = request.version;
  return config;
}

[[noreturn]] void fail(UniqueFd* report, const std::string& message) {
  if (report->valid()) WriteAll(report->get(), EncodeLaunchError(message), "");
  ::_exit(1);
}

}  // namespace

void RunSupervisor(int argc, char** argv) {
  // The supervisor ends with its server, not with the terminal or a signal
  // meant for the operator's shell.
  ::signal(SIGPIPE, SIG_IGN);
  ::signal(SIGHUP, SIG_IGN);
  ::signal(SIGINT, SIG_IGN);
  ::signal(SIGTERM, SIG_IGN);
  // A file grown past the size limit is an error to report, not our death.
  ::signal(SIGXFSZ, SIG_IGN);
  ::fcntl(kSupervisorReportFd, F_SETFD, FD_CLOEXEC);
  UniqueFd report(kSupervisorReportFd);
  closeInherited(kSupervisorReportFd + 1);

  ::unsetenv(kSupervisorRoleVariable);
  std::vector<std::string> env;  // the server's environment: ours as we got it
  for (char** e = environ; *e; ++e) env.emplace_back(*e);

  if (argc < 11) fail(&report, "参数不足");
  SupervisorRequest request;
  request.root = argv[1];
  request.core = argv[2];
  request.version = argv[3];
  request.dir = argv[4];
  std::optional<int64_t> times[4];
  for (int k = 0; k < 4; ++k) {
    times[k] = ParseInt64(argv[5 + k]);
    if (!times[k] || *times[k] <= 0) fail(&report, "参数无效");
  }
  request.timing =
      SupervisorTiming{std::chrono::milliseconds(*times[0]), std::chrono::milliseconds(*times[1]),
                       std::chrono::milliseconds(*times[2]), std::chrono::milliseconds(*times[3])};
  request.program = argv[9];
  for (int k = 10; k < argc; ++k) request.args.emplace_back(argv[k]);

  // The run that started us collects this first process at once; the
  // supervisor goes on as an orphan of its own session.
  pid_t child = ::fork();
  if (child < 0) fail(&report, Status::FromErrno("fork", "", errno).message());
  if (child > 0) ::_exit(0);

  ::setenv("HESTREL_HOME", request.root.c_str(), 1);
  if (::chdir("/") != 0) {
  }
  Config config = supervisorConfig(request);
  Supervisor supervisor(config, RunFilesOf(request.root), request.timing);
  LaunchCommand command{request.program, request.args, request.dir};
  if (Status s = supervisor.Setup(command, std::move(env), &report); !s.ok()) fail(&report, s.message());
  supervisor.Serve();
  // The workspace is free by now; what is still on its way to the alert
  // targets (giving up, above all) gets a last chance.
  supervisor.drainAlerts(kAlertDrain);
  ::_exit(0);
}

Status ServeInForeground(const SupervisorRequest& request, UniqueFd startLock, std::function<void()> stop) {
  // Every thread started from here on has these blocked; one of them waits for them.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&stopSignals, sig);
  sigset_t old;
  ::pthread_sigmask(SIG_BLOCK, &stopSignals, &old);
  ::signal(SIGPIPE, SIG_IGN);
  ::signal(SIGXFSZ, SIG_IGN);

  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) env.emplace_back(*e);
  ::setenv("HESTREL_HOME", request.root.c_str(), 1);
  Config config = supervisorConfig(request);
  Supervisor supervisor(config, RunFilesOf(request.root), request.timing);
  LaunchCommand command{request.program, request.args, request.dir};
  UniqueFd noReport;
  if (Status s = supervisor.Setup(command, std::move(env), &noReport); !s.ok()) {
    ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
    return Status::Wrap("启动失败", s);
  }
  startLock.reset();

  // A stop that a signal began is seen to its end (its panel event
  // included) before the return.
  struct StopState {
    std::mutex mu;
    std::condition_variable cv;
    bool begun = false, done = false;
  };
  auto state = std::make_shared<StopState>();
  // Left running at the return: it sleeps in sigwait and ends with the process.
  StartSignalFreeThread([stopSignals, state, stop = std::move(stop)] {
    int sig;
    while (::sigwait(&stopSignals, &sig) != 0) {
    }
    {
      std::lock_guard<std::mutex> lock(state->mu);
      state->begun = true;
    }
    stop();
    {
      std::lock_guard<std::mutex> lock(state->mu);
      state->done = true;
    }
    state->cv.notify_all();
    // Later signals wait here unanswered: the stop under way decides.
    for (;;) ::sigwait(&stopSignals, &sig);
  }).detach();
  bool crashed = supervisor.Serve();
  supervisor.drainAlerts(kAlertDrain);
  std::unique_lock<std::mutex> lock(state->mu);
  state->cv.wait(lock, [&] { return !state->begun || state->done; });
  // A service manager sees the unit fail.
  if (!supervisor.startFailure().empty()) return Status::Error("启动失败: " + supervisor.startFailure());
  if (crashed) return Status::Error("服务器崩溃，未再自动重启（见 logs/panel.log）");
  return {};
}
