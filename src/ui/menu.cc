#include "ui/menu.h"

#include <chrono>
#include <optional>
#include <string>
#include <thread>

#include "base/fs.h"
#include "base/output.h"
#include "base/version.h"
#include "ops/restart.h"
#include "server/crash_record.h"
#include "server/restart_pause.h"
#include "server/server_manager.h"
#include "ui/console_view.h"
#include "ui/prompt.h"
#include "ui/terminal_reporter.h"
#include "ui/update_actions.h"
#include "ui/wizard.h"
#include "ui/world_actions.h"
#include "workspace/panel_log.h"

namespace {

using namespace std::chrono_literals;


const char kMenuText[] =
    "\n 1) 启动服务器     5) 查看控制台      9) Web 面板\n"
    " 2) 关闭服务器     6) 修改配置        10) 查看面板日志\n"
    " 3) 重启服务器     7) 备份存档        11) 检查更新\n"
    " 4) 服务器状态     8) 恢复存档         0) 退出\n";

// Entry 0: true when the menu may be left.
bool exitGuard() {
  if (!ServerManager::Instance().IsRunning()) return true;
  Print("  服务器仍在运行！退出后服务器将继续运行（后台模式）。\n  确认退出? [y/N]: ");
  std::string answer = Ask();
  return answer == "y" || answer == "Y";
}

// Entry 2: true when the server was stopped.
bool stopAction(const Config& config) {
  TerminalReporter reporter;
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
  Print("  启动中，正在加载服务端（首次启动需生成世界，请耐心等待）...\n\n");
  TerminalReporter reporter;
  if (Status s = ServerManager::Instance().Start(config, reporter); !s.ok()) {
    // A launch that failed says so itself.
    std::string why = s.message();
    Print("  " + (why.starts_with("启动失败") ? why : "启动失败: " + why) + "\n");
    return;
  }
  Print("  已在后台启动。用菜单 5) 查看控制台，2) 关闭服务器。\n");
}

void printCrashNote() {
  if (std::optional<CrashRecord> crash = ReadCrashRecord(RunFilesOf(RootDir())))
    Printf("  %s\n", CrashSummary(*crash).c_str());
}

void printStatus(const Config& config) {
  ServerState state = ServerManager::Instance().State();
  if (!config.Initialized) {
    Print("\n[● 未初始化] 尚未配置服务器，请先完成开服向导。\n");
    return;
  }
  std::string word = state.kind == ServerState::Kind::Running      ? "● 运行中"
                     : state.kind == ServerState::Kind::Restarting ? "● " + RestartPauseText(state.restartIn)
                     : state.kind == ServerState::Kind::Exited     ? std::string("● ") + kServerExited
                                                                   : "● 未运行";
  Printf("\n[%s] %s %s (%s) | 内存 %s~%s | 端口 %lld\n", word.c_str(),
         config.Core.c_str(), config.MCVersion.c_str(), config.ServerJar.c_str(), config.MinMem.c_str(),
         config.MaxMem.c_str(), static_cast<long long>(config.Port));
  printCrashNote();
}

void showStatus(const Config& config) {
  ServerManager& manager = ServerManager::Instance();
  ServerState state = manager.State();
  std::optional<pid_t> pid = state.pid;
  if (state.kind == ServerState::Kind::Restarting || state.kind == ServerState::Kind::Exited) {
    Print("  " +
          (state.kind == ServerState::Kind::Exited ? std::string(kServerExited) : RestartPauseText(state.restartIn)) +
          "。\n");
    printCrashNote();
    return;
  }
  // Also when the server ended between the two questions.
  if (state.kind != ServerState::Kind::Running || (!pid && !manager.IsRunning())) {
    Print("  服务器未运行。\n");
    printCrashNote();
    return;
  }
  std::string consoleLog = JoinPath(config.LogsDir(), "console.log");
  // A server whose console cannot be reached and whose record is gone still runs.
  std::string head =
      pid ? "  运行中 (PID " + std::to_string(*pid) + ")\n" : "  运行中（无法连接服务器控制台）\n";
  Printf(
      "%s  核心版本: %s %s\n  内存: %s ~ %s\n  端口: %lld\n  正版校验: %s\n  控制台日志: "
      "%s\n",
      head.c_str(), config.Core.c_str(), config.MCVersion.c_str(), config.MinMem.c_str(),
      config.MaxMem.c_str(), static_cast<long long>(config.Port), config.OnlineMode ? "true" : "false",
      consoleLog.c_str());
  printCrashNote();
}

void followConsole(const Config&) {
  RunConsoleView({"  ---------- 控制台（回车返回菜单） ----------\n",
                  "  输入命令后回车发送给服务器；直接回车返回菜单。\n"});
}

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
      checkUpdatesAction(config);
    } else if (answer == "0") {
      if (exitGuard()) return;
    }
  }
}
