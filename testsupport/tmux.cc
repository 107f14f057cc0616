/*
 * Drives a command in a private tmux server: the test types into its pane, reads the pane back and
 * waits for text or for the command's end. Each action runs one tmux client through tmux() on the
 * socket name chosen at construction. The command's exit status reaches WaitForExit through a file
 * in dir_, which is built before the other members and removed only after the destructor has
 * killed the server.
 */
#include "tmux.h"

#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <thread>

#include "run_binary.h"
#include "workspace.h"

namespace testing_support {

namespace {

constexpr auto kPollInterval = std::chrono::milliseconds(50);

// The process id, a per-process counter and the steady clock together keep names apart between
// sessions in one process and between processes running at once.
std::string uniqueSocket() {
  static std::atomic<int> counter{0};
  return "hestrel-test-" + std::to_string(::getpid()) + "-" + std::to_string(counter++) + "-" +
         std::to_string(std::chrono::steady_clock::now().time_since_epoch().count());
}

// Counts non-overlapping matches, so "aaa" holds "aa" once; an empty needle would be found at the
// same position forever, so it gives 0.
int countOf(const std::string& haystack, const std::string& needle) {
  if (needle.empty()) return 0;
  int n = 0;
  for (size_t pos = haystack.find(needle); pos != std::string::npos;
       pos = haystack.find(needle, pos + needle.size()))
    ++n;
  return n;
}

}  // namespace

// Each single quote inside becomes '\'' (close, escaped quote, reopen), so it's becomes 'it'\''s'.
std::string ShellQuote(const std::string& word) {
  std::string out = "'";
  for (char c : word) {
    if (c == '\'')
      out += "'\\''";
    else
      out += c;
  }
  return out + "'";
}

TmuxSession::TmuxSession(const std::vector<std::string>& argv, const Options& options)
    : socket_(uniqueSocket()) {
  // The shell waits for the command and writes its exit status to a file:
  // under load tmux does not always collect the exit of the pane's command. It
  // catches SIGINT with a handler of its own, so that Ctrl-C reaches the
  // command with the default action and the shell lives to write the status.
  std::string command = "trap : INT; ";
  // If cd fails, the command is skipped and the $? written below is cd's status.
  if (!options.cwd.empty()) command += "cd " + ShellQuote(options.cwd) + " && ";
  for (const std::string& arg : argv) command += ShellQuote(arg) + " ";
  std::string statusPath = ShellQuote(statusFile());
  // Written under a .tmp name and then moved into place, so the file appears with its whole
  // content and WaitForExit never reads a half-written number.
  command += "; echo $? > " + statusPath + ".tmp && mv " + statusPath + ".tmp " + statusPath;

  // The options are set before the session exists, so that a command that ends
  // at once still leaves its pane behind.
  std::vector<std::string> args = {"start-server",
                                   ";",
                                   "set-option",
                                   "-g",
                                   "remain-on-exit",
                                   "on",
                                   ";",
                                   "set-option",
                                   "-g",
                                   "history-limit",
                                   "20000",
                                   ";",
                                   "new-session",
                                   "-d",
                                   "-s",
                                   "main",
                                   "-x",
                                   std::to_string(options.width),
                                   "-y",
                                   std::to_string(options.height)};
  for (const auto& [name, value] : options.env) {
    args.push_back("-e");
    args.push_back(name + "=" + value);
  }
  args.push_back(command);
  int status = -1;
  tmux(args, &status);
  // Only the status of this first tmux call decides ok(); socketPath_ stays empty when it fails.
  ok_ = status == 0;
  if (ok_) {
    socketPath_ = tmux({"display-message", "-p", "#{socket_path}"});
    while (!socketPath_.empty() && socketPath_.back() == '\n') socketPath_.pop_back();
  }
}

// Sent even when the session never started; killing the server also ends a command that still
// runs.
TmuxSession::~TmuxSession() {
  tmux({"kill-server"});
  // tmux leaves its socket file behind.
  if (!socketPath_.empty()) ::unlink(socketPath_.c_str());
}

std::string TmuxSession::tmux(const std::vector<std::string>& args, int* status) const {
  // -L keeps every call on this object's own server, and -f /dev/null keeps any user configuration
  // out.
  std::vector<std::string> argv = {"tmux", "-L", socket_, "-f", "/dev/null"};
  argv.insert(argv.end(), args.begin(), args.end());
  RunOptions options;
  options.env = {{"TMUX", std::nullopt}, {"LC_ALL", "C.UTF-8"}};
  // Each tmux client gets 30 seconds; its output is returned, its status stored only when asked
  // for.
  options.timeout_seconds = 30;
  RunResult r = RunProgram(argv, options);
  if (status) *status = r.status;
  return r.out;
}

// -l sends the text literally, so a word such as Enter is typed as letters rather than pressed.
void TmuxSession::Type(const std::string& text) { tmux({"send-keys", "-t", "main", "-l", text}); }

void TmuxSession::Press(const std::vector<std::string>& keys) {
  std::vector<std::string> args = {"send-keys", "-t", "main"};
  args.insert(args.end(), keys.begin(), keys.end());
  tmux(args);
}

void TmuxSession::TypeLine(const std::string& text) {
  if (!text.empty()) Type(text);
  Press({"Enter"});
}

std::string TmuxSession::Capture() const {
  // -S - and -E - take all history through the last visible line, bounded by the history-limit of
  // 20000 set at start.
  return tmux({"capture-pane", "-p", "-J", "-S", "-", "-E", "-", "-t", "main"});
}

int TmuxSession::Count(const std::string& text) const { return countOf(Capture(), text); }

bool TmuxSession::WaitFor(const std::string& text, int times, std::chrono::milliseconds timeout) const {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // Checked before the deadline, so even a zero timeout looks once; each look runs a fresh
    // capture.
    if (Count(text) >= times) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(kPollInterval);
  }
}

std::string TmuxSession::statusFile() const { return dir_ / "exit-status"; }

std::optional<int> TmuxSession::WaitForExit(std::chrono::milliseconds timeout) const {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // The file holds the status and a newline, e.g. "0\n", which atoi reads as 0.
    if (std::optional<std::string> status = ReadText(statusFile())) return std::atoi(status->c_str());
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(kPollInterval);
  }
}

}  // namespace testing_support
