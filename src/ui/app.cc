#include "ui/app.h"

#include <limits.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "base/fs.h"
#include "base/output.h"
#include "base/text.h"
#include "base/version.h"
#include "net/http_client.h"
#include "ops/restart.h"
#include "ops/settings.h"
#include "ops/scheduled_task.h"
#include "ops/start.h"
#include "ops/status.h"
#include "server/countdown.h"
#include "server/server_manager.h"
#include "ui/alert_command.h"
#include "ui/console_view.h"
#include "ui/menu.h"
#include "ui/offsite_command.h"
#include "ui/prompt.h"
#include "ui/schedule_command.h"
#include "ui/service.h"
#include "ui/terminal_reporter.h"
#include "ui/update_actions.h"
#include "ui/usage.h"
#include "ui/wizard.h"
#include "ui/world_actions.h"
#include "workspace/config.h"
#include "workspace/workspace_trust.h"
#include "world/restore.h"

namespace {

void printBanner() {
  Printf(
      "\n  ┌─────────────────────────────────────┐\n"
      "  │   Hestrel v%s — 轻量开服工具      │\n"
      "  │   一条命令装好你的 Minecraft 服务器    │\n"
      "  └─────────────────────────────────────┘\n",
      kVersion);
}

// `hestrel web ...`: the web panel is a program of its own beside this one
// (hestrel-web), so that its TLS and hashing libraries never slow down the
// start of every other run.
[[noreturn]] void execWebPanel(int argc, char** argv) {
  char self[PATH_MAX];
  ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) fatal(std::string("无法找到 hestrel 程序的位置: ") + std::strerror(errno));
  self[n] = '\0';
  std::string program = JoinPath(DirName(self), "hestrel-web");
  std::vector<char*> args{const_cast<char*>("hestrel-web")};
  for (int i = 1; i < argc; ++i) args.push_back(argv[i]);
  args.push_back(nullptr);
  execv(program.c_str(), args.data());
  fatal("无法启动 Web 面板 " + program + ": " + std::strerror(errno));
}

// `config get KEY` prints the value alone; `config set KEY VALUE` checks
// and saves it, and says whether a restart is needed.
int configCommand(Config& config, ServerManager& manager, const std::vector<std::string>& args) {
  std::string keys;
  for (const std::string& k : SettingKeys()) keys += (keys.empty() ? "" : ", ") + k;
  if (args.size() == 2 && args[0] == "get") {
    Result<std::string> value = GetSetting(config, args[1]);
    if (!value.ok()) fatal(value.message());
    Print(*value + "\n");
    return 0;
  }
  if (args.size() == 3 && args[0] == "set") {
    Result<SettingsChanged> r = SetSettings(config, {{args[1], args[2]}}, manager.IsRunning());
    if (!r.ok()) fatal(r.message());
    Print(SettingsChangedText(*r) + "\n");
    return 0;
  }
  fatal("用法: hestrel config get <设置> | hestrel config set <设置> <值>\n可用的设置: " + keys);
}

// The words after `stop` or `restart`: --in SECONDS, --when-empty[=MAX].
struct StopOptions {
  std::optional<std::chrono::seconds> in;
  std::optional<std::chrono::seconds> whenEmpty;  // the longest wait
};

Result<StopOptions> ParseStopOptions(const std::vector<std::string>& args) {
  StopOptions out;
  for (size_t k = 0; k < args.size(); ++k) {
    const std::string& w = args[k];
    if (w == "--in" && k + 1 < args.size() && !out.in) {
      std::optional<int64_t> n = ParseInt64(args[++k]);
      if (!n || *n < 1 || *n > kMaxCountdownSeconds) return Status::Error("");
      out.in = std::chrono::seconds(*n);
    } else if ((w == "--when-empty" || w.starts_with("--when-empty=")) && !out.whenEmpty) {
      out.whenEmpty = kWhenEmptyDefaultWait;
      if (w.size() > 12) {
        std::optional<int64_t> n = ParseInt64(std::string_view(w).substr(13));
        if (!n || *n < 1 || *n > 86400) return Status::Error("");
        out.whenEmpty = std::chrono::seconds(*n);
      }
    } else {
      return Status::Error("");
    }
  }
  return out;
}

}  // namespace

int RunApp(int argc, char** argv) {
  // A write to a closed pipe or a dead child is an error value, not a signal.
  std::signal(SIGPIPE, SIG_IGN);
  // A file grown past the size limit is an error to report, not our death.
  std::signal(SIGXFSZ, SIG_IGN);

  std::string_view cmd = argc > 1 ? argv[1] : "";
  // Help reads and makes nothing in the workspace. After a subcommand only
  // --help and -h ask for it: `hestrel send help` is the server's command.
  if (IsHelpWord(cmd)) {
    if (argc <= 2) {
      Print(UsageText(RootDir()));
      return 0;
    }
    std::optional<std::string> usage = SubcommandUsageText(argv[2]);
    if (!usage) {
      PrintErr(UnknownSubcommandNote(argv[2]));
      return 1;
    }
    Print(*usage);
    return 0;
  }
  if (argc > 2 && (std::string_view(argv[2]) == "--help" || std::string_view(argv[2]) == "-h")) {
    if (std::optional<std::string> usage = SubcommandUsageText(cmd)) {
      Print(*usage);
      return 0;
    }
  }
  // A backup from cron prints its result and nothing else.
  // A script's status (`status --json`) is the JSON object alone.
  bool statusJson = cmd == "status" && argc > 2 && std::string_view(argv[2]) == "--json";
  // So is a setting's value (`config get`).
  bool configGet = cmd == "config" && argc > 2 && std::string_view(argv[2]) == "get";
  if (cmd != "backup" && !statusJson && !configGet) printBanner();
  // Whoever can write the workspace chooses the program that runs, so it is
  // checked before anything in it is read, and again once it surely exists.
  if (Status s = CheckWorkspaceTrust(); !s.ok()) fatal(s.message());
  Result<Config> loaded = LoadConfig();
  if (!loaded.ok()) fatal(loaded.message());
  Config& config = *loaded;
  if (Status s = config.EnsureDirs(); !s.ok()) fatal(s.message());
  if (Status s = CheckWorkspaceTrust(); !s.ok()) fatal(s.message());
  SetRequestProxy(config.Proxy);

  ServerManager& manager = ServerManager::Instance();
  if (cmd == "-v" || cmd == "version" || cmd == "--version") return 0;
  // A restore cut short is finished or undone before anything looks at the worlds.
  // (From cron, where only the backup's name goes to standard output, its
  // notes go to standard error.)
  TerminalReporter reporter(cmd == "backup" ? ScriptOptions() : TerminalReporter::Options{});
  RecoverPendingRestore(config, reporter);
  if (cmd == "init") {
    std::string_view option = argc > 2 ? argv[2] : "";
    if (option == "--jar" && (argc < 4 || *argv[3] == '\0')) fatal("用法: hestrel init --jar 服务端jar路径");
    RunWizard(config, WizardOps{}, option == "--jar" ? argv[3] : "");
    return 0;
  }
  if (cmd == "backup") return backupCommand(config, std::vector<std::string>(argv + 2, argv + argc));
  if (cmd == "start") {
    if (Status s = StartServer(config, manager, reporter, {.savingNote = true}); !s.ok()) fatal(s.message());
    Print("已在后台启动（Linux）。用 hestrel status 查看状态。\n");
    return 0;
  }
  // A stop or restart: at once, or after a countdown announced to the
  // players and carried out by the supervisor (it goes on after this run
  // ends); --when-empty first waits here for the last player to leave.
  if (cmd == "stop" || cmd == "restart") {
    std::string verb(cmd);
    std::vector<std::string> args(argv + 2, argv + argc);
    if (cmd == "stop" && args.size() == 1 && args[0] == "--cancel") {
      if (Status s = manager.Countdown("cancel"); !s.ok()) fatal(s.message());
      Print("已取消倒计时，已通知玩家。\n");
      return 0;
    }
    Result<StopOptions> options = ParseStopOptions(args);
    if (!options.ok())
      fatal(Sprintf("用法: hestrel %s [--in 秒数（1 到 %lld）] [--when-empty[=最多等待秒数]]%s", verb.c_str(),
                    static_cast<long long>(kMaxCountdownSeconds), cmd == "stop" ? "，或 hestrel stop --cancel" : ""));
    if (options->whenEmpty) {
      if (!manager.IsRunning()) fatal("服务器未在运行");
      Print(Sprintf("等待玩家全部下线（最多 %s）...\n", CountdownWords(*options->whenEmpty).c_str()));
      bool empty = WaitUntilEmpty([&] { return PlayersOnline(config, manager); }, *options->whenEmpty,
                                  [] { return std::time(nullptr); }, {});
      Print(empty ? "已没有玩家在线。\n" : "仍有玩家在线，不再等待。\n");
    }
    if (options->in) {
      if (Status s = manager.Countdown(verb + " " + std::to_string(options->in->count())); !s.ok())
        fatal(s.message());
      Print(Sprintf("已开始倒计时：%s后%s，已通知玩家。用 hestrel stop --cancel 取消。\n",
                    CountdownWords(*options->in).c_str(), cmd == "stop" ? "关闭" : "重启"));
      return 0;
    }
    if (cmd == "stop") {
      if (Status s = StopServer(config, manager, reporter); !s.ok()) fatal(s.message());
      Print("已关闭。\n");
      return 0;
    }
    Status started;
    Status s = RestartServer(config, manager, reporter,
                             [&] { started = StartServer(config, manager, reporter, {.savingNote = true}); });
    if (!s.ok()) fatal(s.message());
    if (!started.ok()) fatal(started.message());
    Print("已重启。用 hestrel status 查看状态。\n");
    return 0;
  }
  if (cmd == "config") return configCommand(config, manager, std::vector<std::string>(argv + 2, argv + argc));
  if (cmd == "web") execWebPanel(argc, argv);
  // Running unattended: the supervisor in the foreground, and the unit that
  // starts it at boot.
  if (cmd == "run") {
    if (Status s = manager.RunForeground(config, reporter); !s.ok()) fatal(s.message());
    return 0;
  }
  if (cmd == "service") {
    std::string_view verb = argc > 2 ? argv[2] : "";
    Status s = verb == "install"  ? InstallService({})
               : verb == "remove" ? RemoveService({})
                                  : Status::Error("用法: hestrel service install|remove");
    if (!s.ok()) fatal(s.message());
    return 0;
  }
  if (statusJson) {
    ServerStatus status = ReadStatus(config, manager, {.savingNote = true});
    Print(StatusScriptJson(config, status).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n");
    // As `systemctl is-active` and LSB scripts: 0 running, 3 not running.
    return status.state == ServerState::Kind::Running ? 0 : 3;
  }
  if (cmd == "status") {
    Print(StatusCommandText(ReadStatus(config, manager, {.savingNote = true})));
    return 0;
  }
  if (cmd == "console") {
    if (!manager.Attach()) fatal("服务器未在运行");
    RunConsoleView({"  ---------- 控制台（回车或 Ctrl-C 退出，服务器继续运行） ----------\n",
                    "  输入命令后回车发送给服务器；直接回车、Ctrl-C 或 Ctrl-D 退出。\n"});
    return 0;
  }
  if (cmd == "offsite") return offsiteCommand(config, std::vector<std::string>(argv + 2, argv + argc));
  if (cmd == "alert") return RunAlertCommand(config, std::vector<std::string>(argv + 2, argv + argc));
  if (cmd == "update") return updateCommand(config, std::vector<std::string>(argv + 2, argv + argc));
  if (cmd == "send") return RunSend(std::vector<std::string>(argv + 2, argv + argc));
  if (cmd == "schedule") return RunScheduleCommand(RootDir(), {argv + 2, argv + argc}, std::time(nullptr));
  // Any other word opens the wizard or the menu as always; a typo in a cron
  // line is told on standard error, which cron mails.
  PrintErr(UnknownSubcommandNote(cmd));
  if (!config.Initialized) RunWizard(config);
  RunMenu(config);
  return 0;
}
