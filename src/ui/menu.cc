#include "ui/menu.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "base/fs.h"
#include "base/line_reader.h"
#include "base/output.h"
#include "base/thread.h"
#include "base/version.h"
#include "server/server_manager.h"
#include "ui/console_cursor.h"
#include "ui/prompt.h"
#include "ui/wizard.h"
#include "ui/world_actions.h"
#include "workspace/panel_log.h"

namespace {

using namespace std::chrono_literals;

constexpr auto kRestartPause = 3s;
constexpr auto kFollowInterval = 300ms;
constexpr size_t kRecentLines = 20;

const char kMenuText[] =
    "\n 1) 启动服务器     5) 查看控制台      9) Web 面板 (M2 敬请期待)\n"
    " 2) 关闭服务器     6) 修改配置        10) 查看面板日志\n"
    " 3) 重启服务器     7) 备份存档        11) 检查更新\n"
    " 4) 服务器状态     8) 恢复存档         0) 退出\n";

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

// What the console follower shares with the view that started it. The view
// returns without waiting for the follower, so the follower holds its own
// reference and nothing it uses dies under it.
struct FollowerSignal {
  std::atomic<bool> stop{false};
};

void runFollower(const std::shared_ptr<FollowerSignal>& signal, ConsoleCursor& cursor) {
  while (!signal->stop.load()) {
    std::this_thread::sleep_for(kFollowInterval);
    // The view has closed meanwhile: nothing more is printed into the menu.
    if (signal->stop.load()) break;
    std::vector<std::string> lines = cursor.Poll();
    if (!lines.empty()) Print(consoleText(lines));
  }
}

// Waits for one line on standard input, or its end or a read error, with a
// reader made for this wait alone (the prompt reader is not involved).
void waitForEnter() {
  LineReader reader(STDIN_FILENO, 4096, 65536);
  std::string line;
  if (reader.Next(&line) == LineReader::Outcome::TooLong) reader.SkipRestOfLine();
}

// Entry 0: true when the menu may be left.
bool exitGuard() {
  if (!ServerManager::Instance().IsRunning()) return true;
  Print("  服务器仍在运行！退出后服务器将继续运行（后台模式）。\n  确认退出? [y/N]: ");
  std::string answer = Ask();
  return answer == "y" || answer == "Y";
}

// Entries 2 and 3: true when the server was stopped.
bool stopAction(const Config& config) {
  if (Status s = ServerManager::Instance().Stop(config); !s.ok()) {
    Print("  " + s.message() + "\n");
    return false;
  }
  return true;
}

}  // namespace

void startAction(const Config& config) {
  Print("  启动中，正在加载服务端（首次启动需生成世界，请耐心等待）...\n\n");
  if (Status s = ServerManager::Instance().Start(config); !s.ok()) {
    Print("  启动失败: " + s.message() + "\n");
    return;
  }
  Print("  已在后台启动。用菜单 5) 查看控制台，2) 关闭服务器。\n");
}

void printStatus(const Config& config) {
  bool running = ServerManager::Instance().IsRunning();
  if (!config.Initialized) {
    Print("\n[● 未初始化] 尚未配置服务器，请先完成开服向导。\n");
    return;
  }
  Printf("\n[%s] %s %s (%s) | 内存 %s~%s | 端口 %lld\n", running ? "● 运行中" : "● 未运行",
         config.Core.c_str(), config.MCVersion.c_str(), config.ServerJar.c_str(), config.MinMem.c_str(),
         config.MaxMem.c_str(), static_cast<long long>(config.Port));
}

void showStatus(const Config& config) {
  ServerManager& manager = ServerManager::Instance();
  std::optional<pid_t> pid;
  if (manager.IsRunning()) pid = manager.Pid();
  // Also when the server ended between the two questions.
  if (!pid && !manager.IsRunning()) {
    Print("  服务器未运行。\n");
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
}

void followConsole(const Config&) {
  ServerManager& manager = ServerManager::Instance();
  Print("  ---------- 控制台（回车返回菜单） ----------\n");
  // A server that another run has started is followed from now on. The
  // follower goes on after the last line shown, so nothing falls between.
  manager.Attach();
  ConsoleLines now = manager.linesAfter(0);
  size_t shown = std::min(now.lines.size(), kRecentLines);
  Print(consoleText(
      std::vector<std::string>(now.lines.end() - static_cast<std::ptrdiff_t>(shown), now.lines.end())));
  auto signal = std::make_shared<FollowerSignal>();
  // Signals stay with the main thread; the follower's only ties are the
  // shared signal and the never-destroyed server manager, so it runs detached.
  if (std::error_code e = StartDetachedThread(
          [signal, cursor = ConsoleCursor(manager, now.last)]() mutable { runFollower(signal, cursor); }))
    Print("  无法跟随控制台输出: " + e.message() + "\n");
  waitForEnter();
  signal->stop.store(true);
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
      if (stopAction(config)) {
        Print("  服务器已关闭，3 秒后重启...\n");
        std::this_thread::sleep_for(kRestartPause);
        startAction(config);
      }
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
      Print("  Web 面板为 M2 里程碑功能，开发中。\n");
    } else if (answer == "10") {
      showPanelLog(config);
    } else if (answer == "11") {
      Printf("  当前版本 %s（检查更新将在正式发布后提供）。\n", kVersion);
    } else if (answer == "0") {
      if (exitGuard()) return;
    }
  }
}
