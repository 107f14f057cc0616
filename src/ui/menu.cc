/*
 * Runs the interactive main menu. Each pass prints the status line and the numbered entries, reads
 * one trimmed answer through Ask and dispatches to the matching entry. An answer that matches no
 * entry just redraws the menu. Start, stop and restart go through the process-wide ServerManager
 * with a TerminalReporter, and only the failure message is printed. Entry 0 asks for confirmation
 * only while the server runs. End of input ends the program inside Ask rather than returning here.
 */
#include "ui/menu.h"

#include <string>

#include "base/fs.h"
#include "base/output.h"
#include "base/version.h"
#include "ops/restart.h"
#include "ops/start.h"
#include "ops/status.h"
#include "server/server_manager.h"
#include "ui/console_view.h"
#include "ui/prompt.h"
#include "ui/terminal_reporter.h"
#include "ui/wizard.h"
#include "ui/world_actions.h"
#include "workspace/panel_log.h"

namespace {

// The tests expect this text followed directly by the "请输入编号: " prompt that RunMenu prints after
// it.
const char kMenuText[] =
    "\n 1) 启动服务器     5) 查看控制台      9) Web 面板\n"
    " 2) 关闭服务器     6) 修改配置        10) 查看面板日志\n"
    " 3) 重启服务器     7) 备份存档        11) 检查更新\n"
    " 4) 服务器状态     8) 恢复存档         0) 退出\n";

// Entry 0: true when the menu may be left.
bool exitGuard() {
  // With no server running, entry 0 leaves at once and asks nothing.
  if (!ServerManager::Instance().IsRunning()) return true;
  Print("  服务器仍在运行！退出后服务器将继续运行（后台模式）。\n  确认退出? [y/N]: ");
  std::string answer = Ask();
  // Only exactly "y" or "Y" leaves. "yes", "n" and an empty answer all return to the menu.
  return answer == "y" || answer == "Y";
}

// Entry 2: true when the server was stopped.
bool stopAction(const Config& config) {
  TerminalReporter reporter;
  // StopServer reports its progress through the reporter. Here only the failure text is printed,
  // for example "服务器未在运行" when nothing runs.
  if (Status s = StopServer(config, ServerManager::Instance(), reporter); !s.ok()) {
    Print("  " + s.message() + "\n");
    return false;
  }
  return true;
}

// Entry 9: how to start the web panel and where it will be.
void showWebPanelHelp(const Config& config) {
  Print(
      "  Web 面板在另一个终端中运行，与菜单同时使用:\n"
      "    hestrel web passwd   设置面板密码（首次使用前）\n"
      "    hestrel web          启动面板（Ctrl-C 关闭面板，服务器不受影响）\n"
      "  面板地址: " +
      WebPanelUrl(config) + "\n");
}

}  // namespace

void startAction(const Config& config) {
  Print(std::string("  ") + kStartingText + "\n\n");
  TerminalReporter reporter;
  if (Status s = StartServer(config, ServerManager::Instance(), reporter); !s.ok()) {
    // StartFailure turns the Status into the operator's line, such as "启动失败: 尚未安装服务端，请先运行开服向导"
    // when no jar is installed.
    Print("  " + StartFailure(s) + "\n");
    return;
  }
  Print("  已在后台启动。用菜单 5) 查看控制台，2) 关闭服务器。\n");
}

void printStatus(const Config& config) {
  Print(StatusLine(config, ReadStatus(config, ServerManager::Instance())));
}

void showStatus(const Config& config) {
  Print(StatusReport(config, ReadStatus(config, ServerManager::Instance())));
}

// The config is unused: the view reads the console buffer of the process-wide ServerManager.
void followConsole(const Config&) {
  RunConsoleView({"  ---------- 控制台（回车返回菜单） ----------\n",
                  "  输入命令后回车发送给服务器；直接回车返回菜单。\n"});
}

// Answers are compared as whole strings after Ask trims them. " 1" therefore runs entry 1, while
// "01", "12" and "a" match nothing and the loop simply redraws.
void RunMenu(Config& config) {
  for (;;) {
    printStatus(config);
    Print(kMenuText);
    Print("请输入编号: ");
    std::string answer = Ask();
    if (answer == "1") {
      startAction(config);
    } else if (answer == "2") {
      if (stopAction(config)) Print("  服务器已关闭。\n");
    } else if (answer == "3") {
      TerminalReporter reporter;
      // The restart's start step is startAction itself, so a restart prints the same starting and
      // started messages as entry 1.
      if (Status s = RestartServer(config, ServerManager::Instance(), reporter, [&] { startAction(config); });
          !s.ok())
        Print("  " + s.message() + "\n");
    } else if (answer == "4") {
      showStatus(config);
    } else if (answer == "5") {
      followConsole(config);
    } else if (answer == "6") {
      RunWizard(config);
    } else if (answer == "7") {
      backupAction(config);
    } else if (answer == "8") {
      restoreAction(config);
    } else if (answer == "9") {
      showWebPanelHelp(config);
    } else if (answer == "10") {
      showPanelLog(config);
    } else if (answer == "11") {
      Printf("  当前版本 %s（检查更新将在正式发布后提供）。\n", kVersion);
    } else if (answer == "0") {
      if (exitGuard()) return;
    }
  }
}
