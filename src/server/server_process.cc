/*
 * Launches the server as a detached child whose standard input is one pipe and whose standard
 * output and error share a second pipe. Where the kernel offers pidfds, it keeps one so that
 * signals reach only that child. Seeing an exit (waitid with WNOWAIT) is kept apart from
 * collecting it (waitpid in Reap), so the id stays reserved until Reap runs. The /proc helpers
 * read a process's kernel start time and the boot id. Together with the pid, these name one
 * process even after its id is reused.
 */
#include "server/server_process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "base/fs.h"
#include "base/text.h"

// Called through syscall(2): the C library's declarations of these are not
// usable from C++ everywhere.
int PidfdOpen(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }
int PidfdSignal(int pidfd, int sig) {
  return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr, 0));
}

// For JavaPath "java", MinMem "1G", MaxMem "4G" and ServerJar "server.jar", the args are -Xms1G
// -Xmx4G -XX:+UseG1GC -XX:MaxGCPauseMillis=200 -jar server.jar nogui, run in ServersDir().
LaunchCommand BuildLaunchCommand(const Config& config) {
  return {config.JavaPath,
          {"-Xms" + config.MinMem, "-Xmx" + config.MaxMem, "-XX:+UseG1GC", "-XX:MaxGCPauseMillis=200", "-jar",
           config.ServerJar, "nogui"},
          config.ServersDir()};
}

Result<std::unique_ptr<ServerProcess>> ServerProcess::Launch(const LaunchCommand& command,
                                                             std::optional<std::vector<std::string>> env) {
  Result<Pipe> in = MakePipe();
  if (!in.ok()) return in.status();
  Result<Pipe> out = MakePipe();
  if (!out.ok()) return out.status();

  SpawnOptions options;
  // Each pair maps our descriptor to a descriptor number in the child: the read end of in becomes
  // 0, and the write end of out becomes both 1 and 2, so the two streams arrive interleaved on one
  // pipe.
  options.fds = {{in->read.get(), 0}, {out->write.get(), 1}, {out->write.get(), 2}};
  options.env = std::move(env);
  options.dir = command.dir;
  options.detach = true;
  Result<pid_t> pid = Spawn(command.program, command.args, options);
  if (!pid.ok()) return pid.status();

  // The constructor is private, so the object is made with new here rather than std::make_unique.
  std::unique_ptr<ServerProcess> p(new ServerProcess);
  p->pid_ = *pid;
  // Our child cannot be reaped by anyone else, so this pidfd names it.
  p->pidfd_.reset(PidfdOpen(*pid));
  // Commands never block us on a server that stops reading its input.
  ::fcntl(in->write.get(), F_SETFL, O_NONBLOCK);
  p->input_ = std::move(in->write);
  p->output_ = std::move(out->read);
  return p;
}

// Once Reap has collected the exit, the id may already name another process, so nothing is sent.
void ServerProcess::Kill() {
  if (collected_.load()) return;
  if (pidfd_.valid()) {
    PidfdSignal(pidfd_.get(), SIGKILL);
    return;
  }
  // Without pidfds the id stays ours until Reap, which the caller keeps
  // apart from Kill with its lock.
  ::kill(pid_, SIGKILL);
}

bool ServerProcess::Exited() {
  if (collected_.load()) return true;
  siginfo_t info;
  std::memset(&info, 0, sizeof info);
  // WNOHANG returns 0 with si_pid left at 0 while the child still runs, which is why info is
  // zeroed first. WNOWAIT leaves the child waitable for Reap.
  while (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) != 0) {
    // Any error other than EINTR, such as ECHILD, is reported as exited.
    if (errno != EINTR) return true;
  }
  return info.si_pid != 0;
}

// Blocks until exit, but WNOWAIT keeps the ended child as a zombie, so its id cannot be reused
// before Reap.
void ServerProcess::WaitExit() {
  siginfo_t info;
  while (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT) != 0 && errno == EINTR) {
  }
}

int ServerProcess::Reap() {
  int status = 0;
  // If waitpid fails with anything but EINTR, status stays 0 and the process is still marked
  // collected.
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  collected_.store(true);
  return status;
}

std::optional<ProcessStat> ReadProcessStat(pid_t pid) {
  if (pid <= 0) return std::nullopt;
  Result<std::string> stat = ReadFile("/proc/" + std::to_string(pid) + "/stat");
  if (!stat.ok()) return std::nullopt;
  // The command name in parentheses may hold spaces and parentheses; the
  // fields after the last ')' are plain: the state (field 3) is one letter,
  // starttime is field 22.
  size_t close = stat->rfind(')');
  if (close == std::string::npos || close + 2 >= stat->size()) return std::nullopt;
  ProcessStat result;
  result.state = (*stat)[close + 2];
  size_t pos = close + 1;
  // Each pass skips the spaces before one field and stops at the space after it. Only field 22 is
  // parsed; a line that ends earlier yields nullopt.
  for (int field = 3; field <= 22; ++field) {
    while (pos < stat->size() && (*stat)[pos] == ' ') ++pos;
    size_t end = stat->find(' ', pos);
    if (end == std::string::npos) end = stat->size();
    if (field == 22) {
      std::optional<int64_t> v = ParseInt64(std::string_view(*stat).substr(pos, end - pos));
      if (!v || *v < 0) return std::nullopt;
      result.start = static_cast<uint64_t>(*v);
      return result;
    }
    pos = end;
  }
  return std::nullopt;
}

std::optional<uint64_t> ProcessStartTime(pid_t pid) {
  std::optional<ProcessStat> stat = ReadProcessStat(pid);
  if (!stat) return std::nullopt;
  return stat->start;
}

std::optional<int64_t> ProcessAge(pid_t pid) {
  std::optional<uint64_t> start = ProcessStartTime(pid);
  Result<std::string> up = ReadFile("/proc/uptime");
  long hz = ::sysconf(_SC_CLK_TCK);
  if (!start || !up.ok() || hz <= 0) return std::nullopt;
  double sinceBoot = std::strtod(up->c_str(), nullptr);
  // Both values are truncated to whole seconds. For example, uptime 5000.7 with start 450000 ticks
  // at hz 100 gives 5000 − 4500 = 500. The result is clamped at 0.
  return std::max<int64_t>(0, static_cast<int64_t>(sinceBoot) - static_cast<int64_t>(*start / static_cast<uint64_t>(hz)));
}

std::string BootId() {
  Result<std::string> id = ReadFile("/proc/sys/kernel/random/boot_id");
  if (!id.ok()) return "";
  // The file ends in a newline, which TrimSpace removes so that the id compares equal to one
  // stored in a record.
  return std::string(TrimSpace(*id));
}

UniqueFd OpenProcessIfSame(pid_t pid, uint64_t start) {
  if (pid <= 0) return UniqueFd();
  UniqueFd fd(PidfdOpen(pid));
  if (!fd.valid()) return UniqueFd();
  std::optional<uint64_t> now = ProcessStartTime(pid);
  // On a mismatch, the pidfd opened above is dropped with fd, so the caller gets an invalid
  // descriptor.
  if (!now || *now != start) return UniqueFd();
  return fd;
}
