#include "ui/service.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <utility>
#include <vector>

#include "base/fs.h"
#include "base/output.h"
#include "base/text.h"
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

// A failed systemctl fails the command: without systemd the unit would do
// nothing, and saying it took over would be a lie.
Status systemctl(const ServiceTarget& target, std::vector<std::string> args) {
  if (!target.runSystemctl) return {};
  std::string what = "systemctl " + args.front();
  CaptureResult r = runCapture("systemctl", systemctlArgs(std::move(args)));
  if (r.status.ok()) return {};
  std::string message = what + " 失败: " + r.status.message();
  while (!r.output.empty() && r.output.back() == '\n') r.output.pop_back();
  if (!r.output.empty()) message += "\n  " + r.output;
  return Status::Error(message);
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
  for (const std::string* s : {&u.root, &u.program}) {
    if (!plainLine(*s)) return Status::Error("路径含有控制字符，无法写入服务单元");
    // systemd ignores an assignment that is not UTF-8: the unit would run
    // without HESTREL_HOME, in another workspace.
    if (RepairUtf8(*s) != *s) return Status::Error("路径不是有效的 UTF-8，无法写入服务单元");
  }
  // systemd runs no program whose path holds a quote or a backslash.
  if (u.program.find_first_of("\"'\\") != std::string::npos)
    return Status::Error("程序路径含有 systemd 不接受的字符（引号或反斜杠）: " + u.program);
  for (char ch : u.user)
    if (!std::isalnum(static_cast<unsigned char>(ch)) && ch != '_' && ch != '-' && ch != '.')
      return Status::Error("用户名不能用于服务单元: " + u.user);
  std::string text;
  text += "# Written by hestrel service install; removed by hestrel service remove.\n";
  text += "[Unit]\n";
  // The description is free text: only specifiers need care, and its line
  // must not end in a backslash (systemd would join the next line to it) or
  // in white space (stripped): the path goes between quotes.
  std::string description;
  for (char ch : u.root) description += ch == '%' ? std::string("%%") : std::string(1, ch);
  text += std::string(u.panel ? "Description=Hestrel web panel in \""
                              : "Description=Hestrel Minecraft server in \"") +
          description + "\"\n";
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

// One unit file that install writes, with what it replaces.
struct UnitFile {
  std::string name;
  std::string path;
  std::string text;
  std::optional<std::string> before;  // the file it replaced, if any
};

// Puts the unit files back as they were: a failed install leaves no unit
// that systemd would half know.
void restoreUnits(const ServiceTarget& target, const std::vector<UnitFile>& files) {
  if (files.empty()) return;
  for (const UnitFile& f : files) {
    if (f.before)
      ReplaceFile(f.path, *f.before, 0644);
    else
      ::unlink(f.path.c_str());
  }
  systemctl(target, {"daemon-reload"});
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
  ServiceUnit panel = unit;
  panel.panel = true;
  std::vector<std::pair<ServiceUnit, std::string>> wanted = {{unit, ServiceUnitName(unit.root)}};
  // The panel refuses to start without a password: its unit comes with one.
  struct stat st;
  bool withPanel = ::stat(WebPasswordFile().c_str(), &st) == 0;
  if (withPanel) wanted.push_back({panel, PanelUnitName(unit.root)});
  // Every unit is checked before any is written.
  std::string dir = unitDir(target);
  std::vector<UnitFile> files;
  for (const auto& [u, name] : wanted) {
    if (name.size() > kMaxUnitName) return Status::Error("工作目录路径过长，无法生成服务名");
    Result<std::string> text = ServiceUnitText(u);
    if (!text.ok()) return text.status();
    UnitFile f{name, JoinPath(dir, name), *text, std::nullopt};
    if (Result<std::string> old = ReadFile(f.path); old.ok()) f.before = *old;
    files.push_back(std::move(f));
  }
  if (Status s = MkdirAll(dir); !s.ok()) return s;
  std::vector<UnitFile> written;
  for (const UnitFile& f : files) {
    if (Status s = ReplaceFile(f.path, f.text, 0644); !s.ok()) {
      restoreUnits(target, written);
      return s;
    }
    written.push_back(f);
  }
  std::vector<std::string> enable = {"enable"};
  for (const UnitFile& f : files) enable.push_back(f.name);
  Status s = systemctl(target, {"daemon-reload"});
  if (s.ok()) s = systemctl(target, enable);
  if (!s.ok()) {
    restoreUnits(target, written);
    return Status::Error(s.message() + "\n  服务未安装。");
  }
  for (const UnitFile& f : files) Printf("  已写入服务单元 %s\n", f.path.c_str());
  std::string ctl = unit.system ? "systemctl" : "systemctl --user";
  if (target.runSystemctl) Print("  已设为开机自动启动。\n");
  Printf("  现在由服务接管: %s start '%s'（需先关闭已在运行的服务器）\n", ctl.c_str(), files[0].name.c_str());
  if (withPanel) {
    if (target.runSystemctl) Print("  Web 面板也已设为开机自动启动。\n");
    Printf("  现在启动面板: %s start '%s'（停止面板不影响服务器）\n", ctl.c_str(), files[1].name.c_str());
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
    // A unit that systemd still has enabled stays where it is.
    if (Status s = systemctl(target, {"disable", u.name}); !s.ok())
      return Status::Error(s.message() + "\n  服务单元未移除: " + path);
    if (::unlink(path.c_str()) != 0) return Status::FromErrno("unlink", path, errno);
    Printf("  已移除服务单元 %s（%s）\n", path.c_str(), u.note);
  }
  if (!any) return Status::Error("未安装服务: " + JoinPath(unitDir(target), ServiceUnitName(root)));
  return systemctl(target, {"daemon-reload"});
}
