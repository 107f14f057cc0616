#include "ui/update_actions.h"

#include <unistd.h>

#include <csignal>

#include "base/output.h"
#include "base/version.h"
#include "net/http_client.h"
#include "ops/update_check.h"
#include "ui/terminal_reporter.h"

namespace {

// While it lives, Ctrl-C ends the running catalog request (and the ones
// after it) instead of the program.
class RequestInterruptOnCtrlC {
 public:
  RequestInterruptOnCtrlC() {
    ClearRequestInterrupt();
    struct sigaction sa = {};
    sa.sa_handler = [](int) { InterruptRequests(); };
    sigemptyset(&sa.sa_mask);
    installed_ = ::sigaction(SIGINT, &sa, &old_) == 0;
  }
  ~RequestInterruptOnCtrlC() {
    if (installed_) ::sigaction(SIGINT, &old_, nullptr);
    ClearRequestInterrupt();
  }
  RequestInterruptOnCtrlC(const RequestInterruptOnCtrlC&) = delete;
  RequestInterruptOnCtrlC& operator=(const RequestInterruptOnCtrlC&) = delete;

 private:
  struct sigaction old_ = {};
  bool installed_ = false;
};

}  // namespace

void checkUpdatesAction(const Config& config) {
  Printf("  当前版本 %s（检查更新将在正式发布后提供）。\n", kVersion);
  // Without an installed jar there is nothing to check.
  if (!config.Initialized || config.ServerJar.empty()) return;
  Print("  正在检查服务端更新（Ctrl-C 取消）...\n");
  Result<UpdateCheck> check = [&] {
    RequestInterruptOnCtrlC interrupt;
    TerminalReporter reporter;
    return CheckForUpdates(config, reporter);
  }();
  if (!check.ok()) {
    Print(check.message() == "已中断" ? "  已取消检查。\n" : "  检查更新失败: " + check.message() + "\n");
    return;
  }
  for (const std::string& line : UpdateCheckLines(*check)) Print("  " + line + "\n");
}

int updateCommand(const Config& config, const std::vector<std::string>& args) {
  if (args != std::vector<std::string>{"--check"}) {
    PrintErr("错误: 用法: hestrel update --check\n");
    return 1;
  }
  if (!config.Initialized || config.ServerJar.empty()) {
    PrintErr("错误: 尚未安装服务端，请先运行 hestrel init\n");
    return 1;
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
  return check->updateAvailable() ? kUpdateAvailableExit : 0;
}
