#include "ui/service.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <filesystem>

#include "base/fs.h"
#include "base/output.h"
#include "java/run_capture.h"
#include "workspace/config.h"

namespace {

// systemd refuses longer unit names.
constexpr size_t kMaxUnitName = 255;

// One word of a systemd command line or assignment, in double quotes:
// backslash and quote escaped, "%" doubled (specifiers), and "$" doubled
// where the word's variables are expanded (the arguments of ExecStart=,
// not its program).
std::string quoted(std::string_view s, bool expands) {
  std::string out = "\"";
  for (char ch : s) {
    if (ch == '\\' || ch == '"') out += '\\';
    if (ch == '%') out += '%';
    if (ch == '$' && expands) out += '$';
    out += ch;
  }
  return out + "\"";
}

// Texts of a unit hold no line breaks or other control characters.
bool plainLine(std::string_view s) {
  for (char ch : s)
    if (static_cast<unsigned char>(ch) < 0x20 || ch == 0x7f) return false;
  return true;
}

std::string homeDir() {
  if (const char* h = std::getenv("HOME"); h && *h) return h;
  if (passwd* pw = ::getpwuid(::geteuid())) return pw->pw_dir;
  return "";
}

std::string absoluteWorkspace() {
  std::error_code ec;
  std::filesystem::path p = std::filesystem::absolute(RootDir(), ec);
  std::string s = p.lexically_normal().string();
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return s;
}

Result<std::string> ownProgram() {
  std::error_code ec;
  std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return Status::Error("readlink /proc/self/exe: " + ec.message());
  return exe.string();
}

std::string unitDir(const ServiceTarget& target) {
  if (!target.unitDir.empty()) return target.unitDir;
  if (::geteuid() == 0) return "/etc/systemd/system";
  if (const char* x = std::getenv("XDG_CONFIG_HOME"); x && *x == '/') return JoinPath(x, "systemd/user");
  return JoinPath(homeDir(), ".config/systemd/user");
}

std::vector<std::string> systemctlArgs(std::vector<std::string> args) {
  if (::geteuid() != 0) args.insert(args.begin(), "--user");
  return args;
}

// systemctl's failure is reported but not fatal: the unit file is the work,
// and systemd may not run here (a container, a chroot).
bool systemctl(const ServiceTarget& target, std::vector<std::string> args) {
  if (!target.runSystemctl) return true;
  CaptureResult r = runCapture("systemctl", systemctlArgs(std::move(args)));
  if (r.status.ok()) return true;
  Printf("  systemctl 失败: %s\n", r.status.message().c_str());
  if (!r.output.empty()) Printf("  %s\n", r.output.c_str());
  return false;
}

}  // namespace

std::string SystemdEscapePath(std::string_view path) {
  std::string clean = CleanPath(path);
  std::string_view p = clean;
  while (!p.empty() && p.front() == '/') p.remove_prefix(1);
  while (!p.empty() && p.back() == '/') p.remove_suffix(1);
  if (p.empty() || p == ".") return "-";
  std::string out;
  for (size_t k = 0; k < p.size(); ++k) {
    unsigned char ch = static_cast<unsigned char>(p[k]);
    bool plain = (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') ||
                 ch == ':' || ch == '_' || (ch == '.' && k > 0);
    if (ch == '/')
      out += '-';
    else if (plain)
      out += static_cast<char>(ch);
    else
      out += Sprintf("\\x%02x", ch);
  }
  return out;
}

std::string ServiceUnitName(std::string_view root) {
  return "hestrel-" + SystemdEscapePath(root) + ".service";
}

std::string PanelUnitName(std::string_view root) {
  return "hestrel-web-" + SystemdEscapePath(root) + ".service";
}

Result<std::string> ServiceUnitText(const ServiceUnit& u) {
  for (const std::string* s : {&u.root, &u.program})
    if (!plainLine(*s)) return Status::Error("路径含有控制字符，无法写入服务单元");
  // systemd runs no program whose path holds a quote or a backslash.
  if (u.program.find_first_of("\"'\\") != std::string::npos)
    return Status::Error("程序路径含有 systemd 不接受的字符（引号或反斜杠）: " + u.program);
  for (char ch : u.user)
    if (!std::isalnum(static_cast<unsigned char>(ch)) && ch != '_' && ch != '-' && ch != '.')
      return Status::Error("用户名不能用于服务单元: " + u.user);
  std::string text;
  text += "# Written by hestrel service install; removed by hestrel service remove.\n";
  text += "[Unit]\n";
  // The description is free text: only specifiers need care.
  std::string description;
  for (char ch : u.root) description += ch == '%' ? std::string("%%") : std::string(1, ch);
  text += std::string(u.panel ? "Description=Hestrel web panel in "
                              : "Description=Hestrel Minecraft server in ") +
          description + "\n";
  text += "After=network-online.target\n";
  text += "Wants=network-online.target\n";
  text += "\n[Service]\n";
  text += "Type=simple\n";
  if (!u.user.empty()) text += "User=" + u.user + "\n";
  text += "Environment=" + quoted("HESTREL_HOME=" + u.root, false) + "\n";
  if (u.panel) {
    text += "ExecStart=" + quoted(u.program, false) + " web\n";
    // Stopping the panel never stops the server, even one started from the
    // panel (its supervisor is then in this unit's group): SIGTERM goes to
    // the panel alone.
    text += "KillMode=process\n";
    text += "Restart=on-failure\n";
    text += "RestartSec=5\n";
  } else {
    text += "ExecStart=" + quoted(u.program, false) + " run\n";
    // The server stops the normal way (stop, up to 30 s, then killed) before
    // systemd signals anything; "-": a server already down is no failure.
    text += "ExecStop=-" + quoted(u.program, false) + " stop\n";
    // SIGTERM reaches only hestrel run, which stops the server the same way.
    text += "KillMode=mixed\n";
    text += "TimeoutStopSec=90\n";
  }
  text += "\n[Install]\n";
  text += std::string("WantedBy=") + (u.system ? "multi-user.target" : "default.target") + "\n";
  return text;
}

namespace {

// Writes one unit and enables it; true when systemctl did.
Result<bool> writeUnit(const ServiceTarget& target, const ServiceUnit& unit, const std::string& name) {
  if (name.size() > kMaxUnitName) return Status::Error("工作目录路径过长，无法生成服务名");
  Result<std::string> text = ServiceUnitText(unit);
  if (!text.ok()) return text.status();
  std::string dir = unitDir(target);
  if (Status s = MkdirAll(dir); !s.ok()) return s;
  std::string path = JoinPath(dir, name);
  if (Status s = ReplaceFile(path, *text, 0644); !s.ok()) return s;
  Printf("  已写入服务单元 %s\n", path.c_str());
  return systemctl(target, {"daemon-reload"}) && systemctl(target, {"enable", name});
}

}  // namespace

Status InstallService(const ServiceTarget& target) {
  ServiceUnit unit;
  unit.root = absoluteWorkspace();
  Result<std::string> program = ownProgram();
  if (!program.ok()) return program.status();
  unit.program = *program;
  unit.system = ::geteuid() == 0;
  if (unit.system) {
    // The server runs as whoever owns the workspace, never as root by accident.
    struct stat st;
    if (::stat(unit.root.c_str(), &st) != 0) return Status::FromErrno("stat", unit.root, errno);
    passwd* pw = ::getpwuid(st.st_uid);
    if (!pw) return Status::Error("找不到工作目录所有者的用户名");
    unit.user = pw->pw_name;
  }
  std::string name = ServiceUnitName(unit.root);
  // Both are checked before either is written.
  ServiceUnit panel = unit;
  panel.panel = true;
  std::string panelName = PanelUnitName(unit.root);
  if (name.size() > kMaxUnitName || panelName.size() > kMaxUnitName)
    return Status::Error("工作目录路径过长，无法生成服务名");
  Result<bool> enabled = writeUnit(target, unit, name);
  if (!enabled.ok()) return enabled.status();
  std::string ctl = unit.system ? "systemctl" : "systemctl --user";
  if (*enabled) Print("  已设为开机自动启动。\n");
  Printf("  现在由服务接管: %s start '%s'（需先关闭已在运行的服务器）\n", ctl.c_str(), name.c_str());
  // The panel refuses to start without a password: its unit comes with one.
  struct stat st;
  if (::stat(WebPasswordFile().c_str(), &st) == 0) {
    Result<bool> panelEnabled = writeUnit(target, panel, panelName);
    if (!panelEnabled.ok()) return panelEnabled.status();
    if (*panelEnabled) Print("  Web 面板也已设为开机自动启动。\n");
    Printf("  现在启动面板: %s start '%s'（停止面板不影响服务器）\n", ctl.c_str(), panelName.c_str());
  } else {
    Print("  未设置面板密码，未安装 Web 面板服务（先运行 hestrel web passwd，再重新运行本命令）。\n");
  }
  if (!unit.system) {
    const char* user = std::getenv("USER");
    Printf("  用户服务在未登录时也运行，需执行: loginctl enable-linger %s\n", user && *user ? user : "$USER");
  }
  return {};
}

Status RemoveService(const ServiceTarget& target) {
  std::string root = absoluteWorkspace();
  bool any = false;
  struct Unit {
    std::string name;
    const char* note;
  };
  for (const Unit& u : {Unit{ServiceUnitName(root), "正在运行的服务器不受影响"},
                        Unit{PanelUnitName(root), "正在运行的面板不受影响"}}) {
    std::string path = JoinPath(unitDir(target), u.name);
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0) continue;
    any = true;
    systemctl(target, {"disable", u.name});
    if (::unlink(path.c_str()) != 0) return Status::FromErrno("unlink", path, errno);
    Printf("  已移除服务单元 %s（%s）\n", path.c_str(), u.note);
  }
  if (!any) return Status::Error("未安装服务: " + JoinPath(unitDir(target), ServiceUnitName(root)));
  systemctl(target, {"daemon-reload"});
  return {};
}
