/*
 * Runs the server-core update check and the update itself, for menu entry 11 (checkUpdatesAction)
 * and for `hestrel update` (updateCommand). Both pass a TerminalReporter (a YesReporter under
 * --yes) to CheckForUpdates, UpdateServer or RollbackUpdate, then turn the Result into printed
 * lines and, for the command, an exit status. RequestInterruptOnCtrlC wraps the network calls: it
 * replaces the SIGINT handler while it lives and restores the saved one when destroyed.
 */
#include "ui/update_actions.h"

#include <unistd.h>

#include <csignal>
#include <ctime>
#include <optional>

#include "base/output.h"
#include "base/text.h"
#include "base/version.h"
#include "net/http_client.h"
#include "ops/update.h"
#include "ops/update_check.h"
#include "server/countdown.h"
#include "server/server_manager.h"
#include "ui/terminal_reporter.h"

namespace {

// While it lives, Ctrl-C ends the running catalog request (and the ones
// after it) instead of the program.
class RequestInterruptOnCtrlC {
 public:
  RequestInterruptOnCtrlC() {
    // Clears the interrupt before the handler goes in, so the requests in this scope end only on a
    // Ctrl-C that comes while the scope is active.
    ClearRequestInterrupt();
    struct sigaction sa = {};
    // A lambda with no captures converts to a plain function pointer, so it can serve as
    // sa_handler. sa_flags stays zero, so SA_RESTART is not set and a blocking call that SIGINT
    // hits returns EINTR instead of resuming.
    sa.sa_handler = [](int) { InterruptRequests(); };
    sigemptyset(&sa.sa_mask);
    // installed_ records whether old_ was really filled, so the destructor restores only a handler
    // that was actually saved.
    installed_ = ::sigaction(SIGINT, &sa, &old_) == 0;
  }
  ~RequestInterruptOnCtrlC() {
    if (installed_) ::sigaction(SIGINT, &old_, nullptr);
    ClearRequestInterrupt();
  }
  // Copying is deleted because a copy would restore old_ a second time, on top of a handler some
  // later code may have installed.
  RequestInterruptOnCtrlC(const RequestInterruptOnCtrlC&) = delete;
  RequestInterruptOnCtrlC& operator=(const RequestInterruptOnCtrlC&) = delete;

 private:
  struct sigaction old_ = {};
  bool installed_ = false;
};

// A terminal reporter that answers every question with yes (--yes).
class YesReporter : public TerminalReporter {
 public:
  using TerminalReporter::TerminalReporter;
  // Ignores typeYes too, so even the questions that demand a typed "yes" pass.
  bool Confirm(std::string_view, bool) override { return true; }
};

// Runs the update and says how it ended; the exit status.
int runUpdate(const Config& config, Reporter& reporter, const UpdateRequest& request) {
  Result<UpdateDone> done = UpdateServer(config, ServerManager::Instance(), reporter, request);
  if (!done.ok()) {
    PrintErr("错误: " + done.message() + "\n");
    return 1;
  }
  // kDeclined returns 1 and kUpToDate returns 0, so a script can tell a cancelled update from one
  // where nothing was newer.
  switch (done->outcome) {
    case UpdateDone::Outcome::kUpToDate:
      Print("已是最新: " + CoreWords(done->from) + "\n");
      return 0;
    case UpdateDone::Outcome::kDeclined:
      Print("已取消。\n");
      return 1;
    case UpdateDone::Outcome::kUpdated:
      break;
  }
  Print("更新完成: " + CoreWords(done->from) + " → " + CoreWords(done->to) + "\n");
  return 0;
}

constexpr char kUpdateUsage[] =
    "错误: 用法: hestrel update --check | hestrel update [--version V] [--build N] [--in 秒] [--yes] "
    "[--force] | "
    "hestrel update --rollback [--yes]\n";

}  // namespace

void checkUpdatesAction(const Config& config) {
  Printf("  当前版本 %s（检查更新将在正式发布后提供）。\n", kVersion);
  // Without an installed jar there is nothing to check.
  if (!config.Initialized || config.ServerJar.empty()) return;
  Print("  正在检查服务端更新（Ctrl-C 取消）...\n");
  // The lambda's scope limits the Ctrl-C handler and its reporter to the check. The old SIGINT
  // handler is back in place before UpdateServer runs below.
  Result<UpdateCheck> check = [&] {
    RequestInterruptOnCtrlC interrupt;
    TerminalReporter reporter;
    return CheckForUpdates(config, reporter);
  }();
  if (!check.ok()) {
    // A message equal to "已中断" counts as the operator's Ctrl-C and is reported as a cancelled
    // check, not as a failure.
    Print(check.message() == "已中断" ? "  已取消检查。\n" : "  检查更新失败: " + check.message() + "\n");
    return;
  }
  for (const std::string& line : UpdateCheckLines(*check)) Print("  " + line + "\n");
  if (!check->updateAvailable()) return;
  // The newest stable build of the installed version; a new game version is
  // the operator's choice on the command line.
  if (!check->newerBuild) {
    Print("  更新游戏版本请使用: hestrel update --version <版本>\n");
    return;
  }
  TerminalReporter reporter(TerminalReporter::Options{.progress = true, .download = true});
  Result<UpdateDone> done =
      UpdateServer(config, ServerManager::Instance(), reporter, {.now = std::time(nullptr)});
  if (!done.ok())
    Print("  " + done.message() + "\n");
  else if (done->outcome == UpdateDone::Outcome::kUpdated)
    Print("  更新完成: " + CoreWords(done->to) + "\n");
  else if (done->outcome == UpdateDone::Outcome::kDeclined)
    Print("  已取消。\n");
}

int updateCommand(const Config& config, const std::vector<std::string>& args) {
  bool checkOnly = false, rollback = false, yes = false;
  UpdateRequest request{.now = std::time(nullptr)};
  // Options may come in any order. Each option that takes a value consumes the next argument
  // through args[++i].
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    bool valued = a == "--version" || a == "--build" || a == "--in";
    // Rejecting a value option in last place guarantees that args[++i] below never reads past the
    // end.
    if (valued && i + 1 == args.size()) {
      PrintErr(kUpdateUsage);
      return 1;
    }
    if (a == "--check") {
      checkOnly = true;
    } else if (a == "--rollback") {
      rollback = true;
    } else if (a == "--yes") {
      yes = true;
    } else if (a == "--force") {
      request.force = true;
    } else if (a == "--version") {
      request.version = args[++i];
    } else if (a == "--build") {
      request.build = args[++i];
    } else if (a == "--in") {
      // Values that do not parse, or that fall outside 1..kMaxCountdownSeconds, are refused; e.g.
      // "--in 0" fails the lower bound.
      std::optional<int64_t> seconds = ParseInt64(args[++i]);
      if (!seconds || *seconds < 1 || *seconds > kMaxCountdownSeconds) {
        PrintErr(Sprintf("错误: 倒计时应为 1 到 %lld 秒\n", static_cast<long long>(kMaxCountdownSeconds)));
        return 1;
      }
      request.countdown = *seconds;
    } else {
      PrintErr(kUpdateUsage);
      return 1;
    }
  }
  // --yes is left out of updating because it also applies to --rollback.
  bool updating =
      !request.version.empty() || !request.build.empty() || request.countdown > 0 || request.force;
  // E.g. "--check --yes" and "--rollback --build 5" are usage errors, while "--rollback --yes" and
  // "--version 1.21.5 --yes" pass.
  if ((checkOnly && (rollback || yes || updating)) || (rollback && updating)) {
    PrintErr(kUpdateUsage);
    return 1;
  }
  if (!config.Initialized || config.ServerJar.empty()) {
    PrintErr("错误: 尚未安装服务端，请先运行 hestrel init\n");
    return 1;
  }
  if (!checkOnly) {
    TerminalReporter::Options options{.progress = ::isatty(STDOUT_FILENO) == 1, .download = true};
    YesReporter agreeing(options);
    TerminalReporter asking(options);
    // The cast gives both branches of the conditional the same type. Both reporters outlive the
    // reference, since they are declared in this block.
    Reporter& reporter = yes ? static_cast<Reporter&>(agreeing) : asking;
    if (rollback) {
      Result<bool> r = RollbackUpdate(config, ServerManager::Instance(), reporter, request);
      if (!r.ok()) {
        PrintErr("错误: " + r.message() + "\n");
        return 1;
      }
      Print(*r ? "已回滚。\n" : "已取消。\n");
      return *r ? 0 : 1;
    }
    // Only the update path gets the Ctrl-C interrupt; the rollback above runs under the normal
    // SIGINT handling.
    RequestInterruptOnCtrlC interrupt;
    return runUpdate(config, reporter, request);
  }
  RequestInterruptOnCtrlC interrupt;
  // Steps on a terminal only: a script reads the result.
  TerminalReporter reporter(TerminalReporter::Options{.steps = ::isatty(STDOUT_FILENO) == 1});
  Result<UpdateCheck> check = CheckForUpdates(config, reporter);
  if (!check.ok()) {
    PrintErr("错误: 检查更新失败: " + check.message() + "\n");
    return 1;
  }
  for (const std::string& line : UpdateCheckLines(*check)) Print(line + "\n");
  // kUpdateAvailableExit (10) lets a script tell "update available" apart from 0 (nothing newer)
  // and 1 (error).
  return check->updateAvailable() ? kUpdateAvailableExit : 0;
}
