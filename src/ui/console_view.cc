#include "ui/console_view.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <limits>
#include <optional>
#include <thread>

#include "base/fd.h"
#include "base/output.h"
#include "base/text.h"
#include "ops/send.h"
#include "server/console_command.h"
#include "server/server_manager.h"
#include "ui/console_cursor.h"
#include "ui/console_input.h"
#include "ui/prompt.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr size_t kRecentLines = 20;
constexpr auto kFollowInterval = 100ms;
// `send`: how long the server must be quiet, and the most it waits in all.
constexpr auto kSendQuiet = 300ms;
constexpr auto kSendLongest = 2s;
constexpr auto kSendPoll = 25ms;
// `send --wait-for`: how long it waits for the line it names.
constexpr std::chrono::seconds kSendWaitFor = 10s;

// Console lines as the views print them: two spaces, the line, a line feed.
std::string consoleText(const std::vector<std::string>& lines) {
  std::string out;
  for (const std::string& line : lines) {
    out += "  ";
    out += line;
    out += '\n';
  }
  return out;
}

// While a view is open, Ctrl-C wakes it through a pipe instead of ending the
// program; the handler only writes one byte.
int gInterruptWrite = -1;

void onInterrupt(int) {
  int saved = errno;
  if (gInterruptWrite >= 0) {
    char b = 1;
    [[maybe_unused]] ssize_t n = ::write(gInterruptWrite, &b, 1);
  }
  errno = saved;
}

class InterruptCatcher {
 public:
  InterruptCatcher() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return;
    read_.reset(fds[0]);
    write_.reset(fds[1]);
    gInterruptWrite = write_.get();
    struct sigaction sa {};
    sa.sa_handler = onInterrupt;
    sigemptyset(&sa.sa_mask);
    installed_ = ::sigaction(SIGINT, &sa, &old_) == 0;
  }
  ~InterruptCatcher() {
    if (installed_) ::sigaction(SIGINT, &old_, nullptr);
    gInterruptWrite = -1;
  }
  int fd() const { return read_.get(); }

 private:
  UniqueFd read_, write_;
  struct sigaction old_ {};
  bool installed_ = false;
};

}  // namespace

void RunConsoleView(const ConsoleViewTexts& texts) {
  ServerManager& manager = ServerManager::Instance();
  Print(texts.header);
  Print(texts.hint);
  // A server that another run has started is followed from now on. The
  // cursor goes on after the last line shown, so nothing falls between.
  manager.Attach();
  ConsoleLines now = manager.linesAfter(0);
  size_t shown = std::min(now.lines.size(), kRecentLines);
  Print(consoleText(
      std::vector<std::string>(now.lines.end() - static_cast<std::ptrdiff_t>(shown), now.lines.end())));
  ConsoleCursor cursor(manager, now.last);

  InterruptCatcher interrupt;
  ConsoleInput input("> ");
  auto lastLook = Clock::now();
  for (;;) {
    pollfd fds[2] = {{input.fd(), POLLIN, 0}, {interrupt.fd(), POLLIN, 0}};
    auto wait =
        std::chrono::duration_cast<std::chrono::milliseconds>(lastLook + kFollowInterval - Clock::now());
    int timeout = input.Pending() ? 0 : static_cast<int>(std::max<int64_t>(wait.count(), 0));
    int n = ::poll(fds, interrupt.fd() >= 0 ? 2 : 1, timeout);
    if (n < 0 && errno != EINTR) break;
    if (n > 0 && (fds[1].revents & POLLIN)) {
      input.Abandon();
      break;
    }
    if (Clock::now() >= lastLook + kFollowInterval) {
      lastLook = Clock::now();
      std::vector<std::string> lines = cursor.Poll();
      if (!lines.empty()) input.PrintAbove(consoleText(lines));
    }
    if (!input.Pending() && !(n > 0 && (fds[0].revents & (POLLIN | POLLHUP | POLLERR)))) continue;
    std::string line;
    ConsoleInput::Event event = input.Read(&line);
    if (event == ConsoleInput::Event::End) break;
    if (event == ConsoleInput::Event::TooLong) {
      input.PrintAbove("  命令未发送: 命令过长，服务器一行最多接受 " + std::to_string(kMaxCommandLength) +
                       " 个字符\n");
      continue;
    }
    if (event != ConsoleInput::Event::Line) continue;
    if (line.empty()) break;
    if (Status s = SendConsoleCommand(manager, line); !s.ok())
      input.PrintAbove("  命令未发送: " + s.message() + "\n");
    input.Resume();
  }
}

int RunSend(const std::vector<std::string>& args) {
  // "--wait-for TEXT" before the command's words: the answer ends at the
  // first line that contains TEXT.
  // "--timeout SECONDS" sets how long it waits for that line.
  std::optional<std::string> waitFor;
  std::chrono::seconds limit = kSendWaitFor;
  size_t first = 0;
  while (first < args.size() && (args[first] == "--wait-for" || args[first] == "--timeout")) {
    if (first + 1 >= args.size() || args[first + 1].empty()) fatal(args[first] + " 后面需要给出一个值");
    if (args[first] == "--wait-for") {
      waitFor = args[first + 1];
    } else {
      std::optional<int64_t> n = ParseInt64(args[first + 1]);
      if (!n || *n < 1 || *n > 3600) fatal("--timeout 应为 1 到 3600 之间的秒数");
      limit = std::chrono::seconds(*n);
    }
    first += 2;
  }
  if (limit != kSendWaitFor && !waitFor) fatal("--timeout 只能与 --wait-for 一起使用");
  std::string line;
  for (size_t i = first; i < args.size(); ++i) {
    if (!line.empty()) line += ' ';
    line += args[i];
  }
  // `hestrel send ""` has nothing to send either.
  if (line.empty()) fatal("请给出要发送的命令，例如 hestrel send list");
  // A line that may not be sent is refused before the server is looked for.
  if (Status s = CheckCommand(line); !s.ok()) fatal(s.message());
  ServerManager& manager = ServerManager::Instance();
  if (!manager.Attach()) fatal("服务器未在运行");
  // Only what follows the command is shown: the cursor starts after the
  // newest line this run holds before sending.
  ConsoleCursor cursor(manager, manager.linesAfter(std::numeric_limits<uint64_t>::max()).last);
  if (Status s = SendConsoleCommand(manager, line); !s.ok()) fatal(s.message());
  auto start = Clock::now();
  auto lastLine = start;
  for (;;) {
    std::this_thread::sleep_for(kSendPoll);
    auto now = Clock::now();
    std::string out;
    for (const std::string& l : cursor.Poll()) {
      out += l + "\n";
      if (waitFor && l.find(*waitFor) != std::string::npos) {
        Print(out);
        return 0;
      }
    }
    if (!out.empty()) {
      Print(out);
      lastLine = now;
    }
    if (waitFor) {
      if (now - start >= limit)
        fatal(Sprintf("服务器在 %lld 秒内没有输出包含“%s”的行", static_cast<long long>(limit.count()),
                      EscapeControls(*waitFor).c_str()));
    } else if (now - lastLine >= kSendQuiet || now - start >= kSendLongest) {
      break;
    }
  }
  return 0;
}
