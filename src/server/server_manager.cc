#include "server/server_manager.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <thread>

#include "base/fd.h"
#include "base/fs.h"
#include "base/output.h"
#include "base/spawn.h"
#include "base/text.h"
#include "base/thread.h"
#include "server/console_command.h"
#include "server/launch.h"
#include "server/messages.h"
#include "server/restart_pause.h"
#include "server/server_process.h"
#include "server/supervisor.h"
#include "workspace/panel_log.h"
#include "world/restore.h"

extern char** environ;

namespace {

// How long a run waits for the supervisor's first answers.
constexpr int kHandshakeTimeoutMs = 10000;

std::string absoluteRoot() {
  std::string root = RootDir();
  if (!root.empty() && root[0] == '/') return CleanPath(root);
  char cwd[PATH_MAX];
  if (::getcwd(cwd, sizeof cwd) == nullptr) return CleanPath(root);
  return JoinPath(cwd, root);
}

RunFiles currentFiles() { return RunFilesOf(absoluteRoot()); }
std::string currentServersDir() { return JoinPath(absoluteRoot(), "servers"); }

// Signals the recorded server. Through a pidfd where the kernel has them;
// without (older kernels, sandboxes) by its id, after checking that the
// process with that id is still the one recorded.
Status signalRecorded(const ServerRecord& record, int sig) {
  UniqueFd fd(PidfdOpen(record.pid));
  if (!fd.valid() && errno == ESRCH) return {};  // gone already
  if (ProcessStartTime(record.pid) != record.start) return {};
  if (fd.valid() && PidfdSignal(fd.get(), sig) == 0) return {};
  if (fd.valid() && errno != ENOSYS) {
    if (errno == ESRCH) return {};
    return Status::FromErrno("kill", "", errno);
  }
  if (::kill(record.pid, sig) != 0 && errno != ESRCH) return Status::FromErrno("kill", "", errno);
  return {};
}

// A supervisor that did not answer is asked again only after this long, so
// that one which hangs does not cost every question the full wait.
constexpr auto kRetryUnreachable = std::chrono::seconds(10);

}  // namespace

ServerManager& ServerManager::Instance() {
  static ServerManager* m = new ServerManager;
  return *m;
}

ServerManager::ServerManager() = default;

void ServerManager::SetStopTiming(StopTiming timing) { timing_ = std::move(timing); }
void ServerManager::SetSupervisorTiming(SupervisorTiming timing) { supervisorTiming_ = timing; }
void ServerManager::SetSupervisorProgram(std::string path) { supervisorProgram_ = std::move(path); }

void ServerManager::logLine(std::string_view line) {
  std::string trimmed = TrimLineEnd(std::string(line));
  std::lock_guard<std::mutex> lock(mu_);
  buf_.Append(std::move(trimmed));
}

ConsoleLines ServerManager::linesAfter(uint64_t n) {
  std::lock_guard<std::mutex> lock(mu_);
  ConsoleLines out;
  out.lines = buf_.After(n, &out.skipped, &out.numbers);
  out.last = buf_.Last();
  return out;
}

std::vector<std::string> ServerManager::ConsoleAfter(uint64_t* mark) {
  Attach();
  ConsoleLines got = linesAfter(*mark);
  *mark = got.last;
  return std::move(got.lines);
}

std::vector<std::string> ServerManager::recentLines(size_t n) {
  std::lock_guard<std::mutex> lock(mu_);
  return buf_.Recent(n);
}

LinesSince ServerManager::linesSince(size_t k) {
  std::lock_guard<std::mutex> lock(mu_);
  return {buf_.Since(k), buf_.Count()};
}

std::optional<pid_t> ServerManager::Pid() {
  {
    std::unique_lock<std::mutex> lock(mu_);
    if (link_.connected && link_.running) {
      // The supervisor may have started its server again after a crash:
      // its record names the process of now, or one that has ended.
      std::string supervisor = link_.supervisor;
      pid_t pid = link_.pid;
      lock.unlock();
      std::optional<ServerRecord> record = ReadRecord(currentFiles());
      if (record &&
          std::to_string(record->supervisor) + "." + std::to_string(record->supervisorStart) == supervisor) {
        if (RecordedServerAlive(*record, currentServersDir())) return record->pid;
        return std::nullopt;
      }
      if (pid > 0) return pid;
      return std::nullopt;
    }
    if (orphan_) return orphan_->pid;
  }
  // Running under a supervisor this run does not follow, or cannot reach.
  std::optional<ServerRecord> record = ReadRecord(currentFiles());
  if (record && RecordedServerAlive(*record, currentServersDir())) return record->pid;
  return std::nullopt;
}

Result<SaveHold> ServerManager::HoldSaving(std::chrono::milliseconds wait) {
  return ::HoldSaving(currentFiles(), wait);
}

bool ServerManager::IsRunning() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (link_.connected && link_.running) return true;
  }
  RunFiles files = currentFiles();
  // The supervisor's lock is the truth: while it is held the server runs,
  // whether or not its console can be reached.
  if (SupervisorAlive(files)) {
    std::lock_guard<std::mutex> lock(mu_);
    orphan_.reset();
    return true;
  }
  return checkRecord(files, currentServersDir(), false);
}

namespace {

// True only when the process is known to have ended: no such process, or one
// that has exited and waits for its parent. A process this run cannot look
// at counts as alive: a running server is never called ended.
bool processGone(pid_t pid) {
  if (::kill(pid, 0) != 0 && errno == ESRCH) return true;
  std::optional<ProcessStat> stat = ReadProcessStat(pid);
  return stat && stat->state == 'Z';
}

}  // namespace

ServerState ServerManager::State() {
  ServerState state;
  if (!IsRunning()) return state;
  if (std::optional<std::chrono::seconds> left = RestartPauseLeft(currentFiles())) {
    state.kind = ServerState::Kind::Restarting;
    state.restartIn = *left;
    return state;
  }
  state.pid = Pid();
  state.kind = ServerState::Kind::Running;
  // Its supervisor lives, its recorded process does not: the moment between
  // the end and the decision on a restart.
  if (!state.pid) {
    std::optional<ServerRecord> record = ReadRecord(currentFiles());
    if (record && processGone(record->pid)) state.kind = ServerState::Kind::Exited;
  }
  return state;
}

bool ServerManager::Attach() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (link_.connected && link_.running) return true;
  }
  return refresh(currentFiles(), currentServersDir(), false);
}

bool ServerManager::refresh(const RunFiles& files, const std::string& serversDir, bool holdingStartLock) {
  // The supervisor's lock is the truth: while it is held the server runs,
  // whether or not its console can be reached.
  if (SupervisorAlive(files)) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      orphan_.reset();
      if (unreachable_ && std::chrono::steady_clock::now() - unreachableSince_ < kRetryUnreachable)
        return true;
    }
    // Another thread of this run is attaching right now; the lock says enough.
    if (attaching_.exchange(true)) return true;
    Attached a = attach(files);
    attaching_.store(false);
    // A supervisor that ended while we tried is asked no more; the record decides below.
    bool gone = a == Attached::Failed && !SupervisorAlive(files);
    if (!gone) {
      std::lock_guard<std::mutex> lock(mu_);
      unreachable_ = a == Attached::Failed && !(link_.connected && link_.running);
      if (unreachable_) unreachableSince_ = std::chrono::steady_clock::now();
      // Ended: the server has exited and its supervisor is letting go.
      return a != Attached::Ended;
    }
  }
  return checkRecord(files, serversDir, holdingStartLock);
}

bool ServerManager::checkRecord(const RunFiles& files, const std::string& serversDir, bool holdingStartLock) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    unreachable_ = false;
  }
  // No supervisor: either nothing runs, or a server lost its supervisor
  // (killed) and still runs on its own; the record tells them apart.
  std::optional<ServerRecord> record = ReadRecord(files);
  if (record && RecordedServerAlive(*record, serversDir)) {
    std::lock_guard<std::mutex> lock(mu_);
    orphan_ = record;
    return true;
  }
  {
    std::lock_guard<std::mutex> lock(mu_);
    orphan_.reset();
  }
  if (record || ::access(files.socket.c_str(), F_OK) == 0) cleanStale(files, holdingStartLock);
  return false;
}

void ServerManager::cleanStale(const RunFiles& files, bool holdingStartLock) {
  // Under the start lock, so that no supervisor is being started meanwhile.
  UniqueFd lock;
  if (!holdingStartLock) {
    Result<UniqueFd> l = LockFile(files.startLock, true);
    if (!l.ok() || !l->valid()) return;
    lock = std::move(*l);
  }
  if (SupervisorAlive(files)) return;
  std::optional<ServerRecord> record = ReadRecord(files);
  if (record && RecordedServerAlive(*record, currentServersDir())) return;
  ::unlink(files.socket.c_str());
  RemoveRestartPause(files);
  if (::access(files.record.c_str(), F_OK) == 0) {
    ::unlink(files.record.c_str());
    // Its supervisor died before it could record the server's end.
    PanelLog(Config(), "STOP   (进程退出)");
  }
}

ServerManager::Attached ServerManager::attach(const RunFiles& files) {
  Result<UniqueFd> conn = ConnectSupervisor(files, kHandshakeTimeoutMs);
  if (!conn.ok()) return Attached::Failed;
  std::string resume;
  {
    std::lock_guard<std::mutex> lock(mu_);
    resume = EncodeAttach(link_.supervisor, link_.lastSeq);
  }
  bool sent = SendAll(conn->get(), EncodeHello() + EncodeFrame(FrameType::Attach, resume)).ok();

  FrameReader reader(conn->get());
  Status hello = ReadHello(&reader, files);
  {
    std::lock_guard<std::mutex> lock(mu_);
    otherVersion_ = hello.message() == kOtherLinkVersion;
  }
  if (!hello.ok() || !sent) return Attached::Failed;
  FrameType type;
  std::string payload;
  if (reader.Next(&type, &payload) != FrameReader::Outcome::Frame || type != FrameType::State)
    return Attached::Failed;
  std::optional<StateMessage> state = DecodeState(payload);
  if (!state) return Attached::Failed;
  const std::string& id = state->supervisor;
  std::optional<int64_t> pid = state->pid;
  // Between a crash and its restart the supervisor serves on: the lines of
  // the next run follow on this connection.
  bool serving = *pid != 0 || state->between;

  // The lines the supervisor holds (or, for the same supervisor, those this
  // run missed) come first, so the buffer is complete before we return.
  uint64_t lastSeq = 0;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (link_.supervisor == id) lastSeq = link_.lastSeq;
  }
  for (;;) {
    if (reader.Next(&type, &payload) != FrameReader::Outcome::Frame) return Attached::Failed;
    if (type == FrameType::Sync) break;
    uint64_t seq;
    std::string line;
    if (type != FrameType::Line || !DecodeLinePayload(payload, &seq, &line)) return Attached::Failed;
    std::lock_guard<std::mutex> lock(mu_);
    // A reader of this supervisor that is still at work (another thread
    // attached at the same time) may have taken the line already.
    uint64_t have = std::max(lastSeq, link_.supervisor == id ? link_.lastSeq : 0);
    if (seq <= have) continue;
    // Lines that left the supervisor's window before it could send them.
    if (seq > have + 1) buf_.Skip(seq - have - 1);
    buf_.Append(TrimLineEnd(std::move(line)));
    lastSeq = seq;
  }
  uint64_t generation;
  {
    std::lock_guard<std::mutex> lock(mu_);
    generation = ++link_.generation;
    unreachable_ = false;  // reached after all (another thread may have failed to a moment ago)
    if (link_.supervisor == id) lastSeq = std::max(lastSeq, link_.lastSeq);
    link_.supervisor = id;
    link_.lastSeq = lastSeq;
    link_.pid = static_cast<pid_t>(*pid);
    link_.running = serving;
    link_.connected = serving;
  }
  if (!serving) return Attached::Ended;
  // From here on the stream has no deadline: it may be quiet for hours.
  timeval none{0, 0};
  ::setsockopt(conn->get(), SOL_SOCKET, SO_RCVTIMEO, &none, sizeof none);
  // The reader keeps its own frame reader's read-ahead by taking over the
  // connection before anything more is read.
  int fd = conn->release();
  std::error_code started = StartDetachedThread([this, fd, generation, r = std::move(reader)]() mutable {
    UniqueFd owned(fd);
    FrameType t;
    std::string p;
    for (;;) {
      FrameReader::Outcome o = r.Next(&t, &p);
      if (o == FrameReader::Outcome::Frame && t == FrameType::Line) {
        uint64_t seq;
        std::string line;
        if (!DecodeLinePayload(p, &seq, &line)) break;
        std::lock_guard<std::mutex> lock(mu_);
        // A later attach has its own reader: this one leaves, so that no
        // line is taken twice.
        if (link_.generation != generation) return;
        if (seq <= link_.lastSeq) continue;
        if (seq > link_.lastSeq + 1) buf_.Skip(seq - link_.lastSeq - 1);
        link_.lastSeq = seq;
        buf_.Append(std::move(line));
        continue;
      }
      std::lock_guard<std::mutex> lock(mu_);
      if (link_.generation == generation) {
        if (o == FrameReader::Outcome::Frame && t == FrameType::Exit) link_.running = false;
        link_.connected = false;
      }
      return;
    }
    std::lock_guard<std::mutex> lock(mu_);
    if (link_.generation == generation) link_.connected = false;
  });
  if (started) {
    ::close(fd);
    std::lock_guard<std::mutex> lock(mu_);
    if (link_.generation == generation) link_.connected = false;
  }
  return Attached::Running;
}

namespace {

// Why a start finds the server running: between a crash and its restart, the
// time left.
Status alreadyRunning(const RunFiles& files) {
  if (std::optional<std::chrono::seconds> left = RestartPauseLeft(files))
    return Status::Error(RestartPauseText(*left));
  return Status::Error("服务器已在运行");
}

}  // namespace

Result<ServerManager::Prepared> ServerManager::prepareStart(const Config& config, Reporter& reporter) {
  if (IsRunning()) return alreadyRunning(currentFiles());
  if (config.ServerJar.empty()) return Status::Error("尚未安装服务端，请先运行开服向导");
  std::string jar = JoinPath(config.ServersDir(), config.ServerJar);
  struct stat st;
  if (::stat(jar.c_str(), &st) != 0)
    return Status::Error(Sprintf("找不到 %s，请重新运行向导安装", jar.c_str()));
  if (::stat(config.EulaFile().c_str(), &st) != 0)
    return Status::Error("尚未接受 EULA，请先运行向导并输入 agree");
  // A heap size the JVM cannot read would end the server at once.
  if (Status s = CheckMemorySettings(config); !s.ok()) return s;
  if (Status s = config.EnsureDirs(); !s.ok()) return s;
  // The supervisor writes the console log; one it could not open (a
  // symbolic link, no access) fails the start before any server runs.
  std::string logPath = JoinPath(config.LogsDir(), "console.log");
  UniqueFd log(::open(logPath.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644));
  if (!log.valid()) return Status::FromErrno("open", logPath, errno);
  log.reset();

  std::string root = absoluteRoot();
  RunFiles files = RunFilesOf(root);
  // Two runs starting at once: the second waits here and then finds the
  // first one's server. A restore holds the lock for its whole run.
  Result<UniqueFd> startLock = LockStart(files);
  if (!startLock.ok()) return startLock.status();
  std::string serversDir = JoinPath(root, "servers");
  if (refresh(files, serversDir, true)) return alreadyRunning(files);
  // A supervisor whose server has just ended lets go of its lock a moment later.
  for (int k = 0; k < 100 && SupervisorAlive(files); ++k)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  if (SupervisorAlive(files)) return Status::Error("服务器已在运行");
  // A restore cut short is finished or undone before the server sees the folder.
  if (Status s = recoverRestore(serversDir, {}, reporter); !s.ok()) return s;

  LaunchCommand java = BuildLaunchCommand(config);
  java.dir = serversDir;  // the supervisor works from "/"
  Prepared p;
  p.request = SupervisorRequest{root,      config.Core, config.MCVersion, java.program,
                                java.args, java.dir,    supervisorTiming_};
  p.startLock = std::move(*startLock);
  return p;
}

Status ServerManager::Start(const Config& config, Reporter& reporter) {
  Result<Prepared> prepared = prepareStart(config, reporter);
  if (!prepared.ok()) return prepared.status();
  const SupervisorRequest& request = prepared->request;
  RunFiles files = RunFilesOf(request.root);
  Result<Pipe> report = MakePipe();
  if (!report.ok()) return report.status();
  UniqueFd devnull(::open("/dev/null", O_RDWR | O_CLOEXEC));
  if (!devnull.valid()) return Status::FromErrno("open", "/dev/null", errno);

  SpawnOptions options;
  options.arg0 = kSupervisorArg0;
  options.fds = {{devnull.get(), 0},
                 {devnull.get(), 1},
                 {devnull.get(), 2},
                 {report->write.get(), kSupervisorReportFd}};
  std::vector<std::string> env;
  // The role is ours to give: whatever the operator's environment holds under
  // that name is left out.
  std::string role = std::string(kSupervisorRoleVariable) + "=";
  for (char** e = environ; *e; ++e)
    if (std::string_view(*e).rfind(role, 0) != 0) env.emplace_back(*e);
  env.push_back(role + "1");
  options.env = std::move(env);
  options.detach = true;
  Result<pid_t> first = Spawn(supervisorProgram_, EncodeSupervisorArgs(request), options);
  report->write.reset();
  if (!first.ok()) return Status::Wrap("启动失败", first.status());
  int status;
  while (::waitpid(*first, &status, 0) < 0 && errno == EINTR) {
  }

  std::string answer;
  char chunk[4096];
  for (;;) {
    ssize_t n = ::read(report->read.get(), chunk, sizeof chunk);
    if (n > 0) {
      answer.append(chunk, static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    break;
  }
  if (Result<pid_t> launched = DecodeLaunchReport(answer); !launched.ok()) return launched.status();
  attach(files);
  return {};
}

Status ServerManager::RunForeground(const Config& config, Reporter& reporter) {
  Result<Prepared> prepared = prepareStart(config, reporter);
  if (!prepared.ok()) return prepared.status();
  return ServeInForeground(prepared->request, std::move(prepared->startLock),
                           [this, config, &reporter] {
                             if (Status s = Stop(config, reporter); !s.ok()) reporter.Note(s.message());
                           });
}

Status ServerManager::SendCommand(std::string_view line) {
  // A line feed inside would reach the server as a second command.
  if (Status s = CheckCommand(line); !s.ok()) return s;
  if (!Attach()) return Status::Error("服务器未在运行");
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (orphan_ || unreachable_)
      return Status::Error(!orphan_ && otherVersion_ ? kOtherLinkVersion : kConsoleUnreachable);
  }
  Status s = Request(currentFiles(), FrameType::Command, line);
  // A supervisor that ended meanwhile took its server with it.
  if (!s.ok() && s.message() == kConsoleUnreachable && !IsRunning()) return Status::Error("服务器未在运行");
  return s;
}

Status ServerManager::Countdown(std::string_view request) {
  if (!Attach()) return Status::Error("服务器未在运行");
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (orphan_ || unreachable_)
      return Status::Error(!orphan_ && otherVersion_ ? kOtherLinkVersion : kConsoleUnreachable);
  }
  return Request(currentFiles(), FrameType::Countdown, request);
}

Result<ServerManager::Target> ServerManager::target(const RunFiles& files) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (orphan_) return Target{false, orphan_, true};
    if (!unreachable_) return Target{true, std::nullopt};
  }
  // Its supervisor lives but cannot be reached: the server is reached as a
  // server without supervisor is, through the recorded process.
  std::optional<ServerRecord> record = ReadRecord(files);
  if (record && RecordedServerAlive(*record, currentServersDir())) return Target{false, record};
  return Status::Error(kConsoleUnreachable);
}

Status ServerManager::Stop(const Config& config, Reporter& reporter) {
  if (!Attach()) return Status::Error("服务器未在运行");
  RunFiles files = currentFiles();
  Result<Target> found = target(files);
  if (!found.ok()) return found.status();
  Target how = *found;
  bool orphan = how.orphan;
  // The run this stop is meant for: its kill never hits a later one. In the
  // pause before a restart that is the run that crashed, so nothing is killed.
  std::optional<ServerRecord> meant = how.console ? ReadRecord(files) : how.record;
  bool pause = how.console && RestartPauseLeft(files).has_value();
  reporter.Step(pause ? "服务器已崩溃，正在取消自动重启..." : "正在保存存档并关闭服务器（发送 stop）...");
  if (how.console) {
    Status s = SendCommand("stop");
    if (!s.ok() && (s.message() == kConsoleUnreachable || s.message() == kOtherLinkVersion)) {
      Result<Target> direct = target(files);
      if (!direct.ok() || direct->console) return s;
      how = *direct;
    } else if (!s.ok()) {
      return s;
    }
  }
  // Without its console, SIGTERM makes the server save its worlds and stop
  // just as the console command does.
  if (!how.console) {
    if (Status s = signalRecorded(*how.record, SIGTERM); !s.ok()) return s;
  }
  std::string serversDir = currentServersDir();
  auto running = [&] { return how.console ? IsRunning() : RecordedServerAlive(*how.record, serversDir); };
  auto deadline = timing_.now() + timing_.timeout;
  while (running() && timing_.now() < deadline) {
    if (timing_.sleep)
      timing_.sleep(timing_.interval);
    else
      std::this_thread::sleep_for(timing_.interval);
  }
  if (running()) {
    reporter.Note("30 秒未退出，强制结束进程。");
    std::string run = meant ? EncodeKill({meant->pid, meant->start}) : "";
    Status k = how.console ? Request(files, FrameType::Kill, run) : signalRecorded(*how.record, SIGKILL);
    if (!k.ok() && how.console && (k.message() == kConsoleUnreachable || k.message() == kOtherLinkVersion) &&
        meant && RecordedServerAlive(*meant, serversDir))
      k = signalRecorded(*meant, SIGKILL);
    if (!k.ok()) return k;
    PanelLog(config, "KILL   (强制结束)");
    return {};
  }
  // A server without supervisor leaves its record to be cleaned up here.
  if (orphan) IsRunning();
  PanelLog(config, pause ? "STOP   (已取消自动重启)" : "STOP   (正常关闭)");
  return {};
}
