#include "ui/service.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <filesystem>
#include <sstream>
#include <tuple>

#include "run_binary.h"
#include "server/server_link.h"
#include "test_server.h"
#include "tmux.h"
#include "workspace.h"

namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using testing_support::ReadText;
using testing_support::RunProgram;
using testing_support::TempDir;

// Paths an operator may really have, and some that break careless quoting.
const char* const kAwkwardPaths[] = {
    "/srv/minecraft",          "/home/steve/my server", "/srv/mc-1.21/世界",
    "/srv/100%/$HOME/a\"b\\c", "/srv/.hidden/x.y",      "/srv//double/./dots/",
    "/srv/ends in\\",          "/srv/two\\\\",          "/srv/space at end ",
};

TEST(ServiceTest, UnitNamesAreEscapedAsSystemdEscapesPaths) {
  for (const char* path : kAwkwardPaths) {
    testing_support::RunResult r = RunProgram({"systemd-escape", "--path", path});
    ASSERT_EQ(r.status, 0) << r.err;
    std::string want = r.out.substr(0, r.out.find('\n'));
    EXPECT_EQ(SystemdEscapePath(path), want) << path;
  }
  EXPECT_EQ(SystemdEscapePath("/"), "-");
  EXPECT_EQ(ServiceUnitName("/srv/mc"), "hestrel-srv-mc.service");
  EXPECT_EQ(PanelUnitName("/srv/mc"), "hestrel-web-srv-mc.service");
}

// What sets each unit apart: the server's runs `hestrel run` and stops the
// server the normal way; the panel's runs `hestrel web`, and stopping it
// signals the panel alone (a server it started lives in its group).
struct UnitKind {
  bool panel;
  std::vector<std::string> has;
  std::vector<std::string> lacks;
} const kUnitKinds[] = {
    {false,
     {"Description=Hestrel Minecraft server in ", "\" run\n", "ExecStop=-\"", "KillMode=mixed\n",
      "TimeoutStopSec=90\n"},
     {" web\n", "Restart="}},
    {true,
     {"Description=Hestrel web panel in ", "\" web\n", "KillMode=process\n", "Restart=on-failure\n"},
     {" run\n", "ExecStop=", "KillMode=mixed"}},
};

void expectKind(const std::string& text, const UnitKind& kind) {
  for (const std::string& want : kind.has) EXPECT_THAT(text, HasSubstr(want)) << text;
  for (const std::string& not_ : kind.lacks) EXPECT_THAT(text, ::testing::Not(HasSubstr(not_))) << text;
}

// A unit file read by systemd's rules: a line ending in an unescaped
// backslash goes on in the next (the backslash read as a space), "#" and ";"
// open comments, keys and values are stripped of white space.
struct Assignment {
  std::string section, key, value;
  bool operator==(const Assignment&) const = default;
};

std::string stripped(std::string_view s) {
  size_t b = s.find_first_not_of(" \t\r\n");
  if (b == std::string_view::npos) return "";
  size_t e = s.find_last_not_of(" \t\r\n");
  return std::string(s.substr(b, e - b + 1));
}

std::vector<Assignment> parseUnit(const std::string& text) {
  std::vector<Assignment> out;
  std::string section, continuation, line;
  std::istringstream in(text);
  while (std::getline(in, line)) {
    std::string l = continuation + line;
    std::string head = stripped(line);
    if (!head.empty() && (head[0] == '#' || head[0] == ';')) continue;
    bool escaped = false;
    for (char ch : l) escaped = escaped ? false : ch == '\\';
    if (escaped) {
      l.back() = ' ';
      continuation = l;
      continue;
    }
    continuation.clear();
    l = stripped(l);
    if (l.empty()) continue;
    if (l.front() == '[') {
      section = l.substr(1, l.size() - 2);
      continue;
    }
    size_t eq = l.find('=');
    out.push_back({section, stripped(l.substr(0, eq)), stripped(l.substr(eq + 1))});
  }
  return out;
}

// A value with its specifiers expanded ("%%" is a percent sign).
std::string expanded(std::string word) {
  for (size_t p = 0; (p = word.find("%%", p)) != std::string::npos; ++p) word.erase(p, 1);
  return word;
}

// The first word of a value as systemd reads a quoted word: backslash escapes.
std::string firstWord(std::string_view v) {
  std::string word;
  size_t k = v.starts_with('"') ? 1 : 0;
  for (; k < v.size() && v[k] != '"'; ++k) {
    if (v[k] == '\\') ++k;
    word += v[k];
  }
  return expanded(word);
}

std::string valueOf(const std::vector<Assignment>& unit, std::string_view key) {
  for (const Assignment& a : unit)
    if (a.key == key) return a.value;
  return "(missing)";
}

// The keys systemd reads, in order, for each kind of unit.
std::vector<std::pair<std::string, std::string>> keysOf(const std::vector<Assignment>& unit) {
  std::vector<std::pair<std::string, std::string>> keys;
  for (const Assignment& a : unit) keys.emplace_back(a.section, a.key);
  return keys;
}

// Every awkward workspace and program path gives units that systemd accepts
// and reads back as the same words: every assignment where it was written,
// the workspace and the program exactly as given.
TEST(ServiceTest, UnitFilesPassSystemdAnalyzeVerify) {
  for (const UnitKind& kind : kUnitKinds)
    for (const char* path : kAwkwardPaths) {
      SCOPED_TRACE(kind.panel ? "panel" : "server");
      TempDir dir;
      std::string root = dir.path() + path;
      while (root.size() > 1 && root.back() == '/') root.pop_back();
      std::filesystem::create_directories(root);
      // The program may hold what a program path of systemd may hold.
      std::string program = dir.path() + "/bin 100%/$x/hestrel";
      std::filesystem::create_directories(dir.path() + "/bin 100%/$x");
      std::filesystem::copy_file("/bin/true", program);
      ServiceUnit unit{root, program, "root", true, kind.panel};
      Result<std::string> text = ServiceUnitText(unit);
      ASSERT_TRUE(text.ok()) << text.message();
      std::string name = kind.panel ? PanelUnitName(root) : ServiceUnitName(root);
      std::string unitPath = dir.path() + "/" + name;
      testing_support::WriteText(unitPath, *text);
      testing_support::RunResult r = RunProgram({"systemd-analyze", "verify", "--man=no", unitPath});
      EXPECT_EQ(r.status, 0) << path << "\n" << *text << r.out << r.err;
      EXPECT_EQ(r.err.find(name), std::string::npos) << path << "\n" << r.err;
      EXPECT_THAT(*text, HasSubstr("User=root"));
      expectKind(*text, kind);
      std::vector<Assignment> parsed = parseUnit(*text);
      std::vector<std::pair<std::string, std::string>> want = {
          {"Unit", "Description"}, {"Unit", "After"},          {"Unit", "Wants"},       {"Service", "Type"},
          {"Service", "User"},     {"Service", "Environment"}, {"Service", "ExecStart"}};
      if (kind.panel)
        want.insert(want.end(), {{"Service", "KillMode"}, {"Service", "Restart"}, {"Service", "RestartSec"}});
      else
        want.insert(want.end(),
                    {{"Service", "ExecStop"}, {"Service", "KillMode"}, {"Service", "TimeoutStopSec"}});
      want.push_back({"Install", "WantedBy"});
      EXPECT_EQ(keysOf(parsed), want) << path << "\n" << *text;
      EXPECT_EQ(valueOf(parsed, "After"), "network-online.target") << *text;
      std::string description = kind.panel ? "Hestrel web panel in " : "Hestrel Minecraft server in ";
      EXPECT_EQ(expanded(valueOf(parsed, "Description")), description + "\"" + root + "\"") << *text;
      EXPECT_EQ(firstWord(valueOf(parsed, "Environment")), "HESTREL_HOME=" + root) << *text;
      EXPECT_EQ(firstWord(valueOf(parsed, "ExecStart")), program) << *text;
    }
  EXPECT_FALSE(ServiceUnitText({"/srv/\xff\xfe", "/usr/bin/hestrel", "", false}).ok());
  EXPECT_FALSE(ServiceUnitText({"/srv/a\nExecStartPre=/bin/evil", "/usr/bin/hestrel", "", false}).ok());
  EXPECT_FALSE(ServiceUnitText({"/srv/a", "/usr/bin/hestrel", "bad user", true}).ok());
  EXPECT_FALSE(ServiceUnitText({"/srv/a", "/opt/it's/hestrel", "", false}).ok());
  EXPECT_FALSE(ServiceUnitText({"/srv/a", "/opt/a\\b/hestrel", "", false}).ok());
}

TEST(ServiceTest, InstallWritesTheUnitsAndRemoveTakesThemAway) {
  // Without a panel password only the server's unit; with one, the panel's too.
  for (bool password : {false, true}) {
    SCOPED_TRACE(password ? "with a panel password" : "without a panel password");
    testing_support::TempWorkspace ws;
    if (password) testing_support::WriteText(ws / "web-password", "$argon2id$v=19$m=65536,t=2,p=1$x$y\n");
    TempDir units;
    ServiceTarget target{units.path(), false};
    std::string root = std::filesystem::path(ws.path()).lexically_normal().string();
    std::string server = units.path() + "/" + ServiceUnitName(root);
    std::string panel = units.path() + "/" + PanelUnitName(root);
    ASSERT_TRUE(InstallService(target).ok());
    for (const UnitKind& kind : kUnitKinds) {
      const std::string& path = kind.panel ? panel : server;
      if (kind.panel && !password) {
        EXPECT_FALSE(std::filesystem::exists(path));
        continue;
      }
      std::optional<std::string> text = ReadText(path);
      ASSERT_TRUE(text) << path;
      EXPECT_THAT(*text, HasSubstr("Environment=\"HESTREL_HOME=" + root + "\""));
      expectKind(*text, kind);
      struct stat st;
      ASSERT_EQ(::stat(path.c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 0777, 0644u);
    }
    // Installing again replaces them; removing takes them away, once.
    ASSERT_TRUE(InstallService(target).ok());
    ASSERT_TRUE(RemoveService(target).ok());
    EXPECT_FALSE(std::filesystem::exists(server));
    EXPECT_FALSE(std::filesystem::exists(panel));
    EXPECT_THAT(RemoveService(target).message(), HasSubstr("未安装服务"));
  }
}

// A systemctl that fails the way it does without systemd: the command fails
// and names it, and the unit directory is left as it was.
class FakeSystemctl {
 public:
  explicit FakeSystemctl(std::string failing)
      : env_("PATH", bin_.path() + ":" + std::getenv("PATH")),
        failEnv_("FAKE_SYSTEMCTL_FAIL", failing),
        logEnv_("FAKE_SYSTEMCTL_LOG", bin_.path() + "/calls") {
    testing_support::WriteText(
        bin_.path() + "/systemctl",
        "#!/bin/sh\n"
        "echo \"$*\" >> \"$FAKE_SYSTEMCTL_LOG\"\n"
        "for a in \"$@\"; do\n"
        "  if [ \"$a\" = \"$FAKE_SYSTEMCTL_FAIL\" ]; then\n"
        "    echo 'System has not been booted with systemd as init system (PID 1).' >&2\n"
        "    exit 1\n"
        "  fi\n"
        "done\n");
    std::filesystem::permissions(bin_.path() + "/systemctl", std::filesystem::perms::owner_all);
  }
  std::string calls() const { return ReadText(bin_.path() + "/calls").value_or(""); }

 private:
  TempDir bin_;
  testing_support::ScopedEnv env_, failEnv_, logEnv_;
};

TEST(ServiceTest, AFailedSystemctlFailsTheCommandAndLeavesTheUnitsAsTheyWere) {
  for (bool earlier : {false, true})
    for (const char* failing : {"daemon-reload", "enable"}) {
      SCOPED_TRACE(std::string(failing) + (earlier ? " over an earlier install" : ""));
      testing_support::TempWorkspace ws;
      testing_support::WriteText(ws / "web-password", "$argon2id$v=19$m=65536,t=2,p=1$x$y\n");
      TempDir units;
      std::string root = std::filesystem::path(ws.path()).lexically_normal().string();
      std::string server = units.path() + "/" + ServiceUnitName(root);
      std::string panel = units.path() + "/" + PanelUnitName(root);
      if (earlier) testing_support::WriteText(server, "# an earlier unit\n");
      FakeSystemctl fake(failing);
      Status s = InstallService({units.path(), true});
      ASSERT_FALSE(s.ok());
      EXPECT_THAT(s.message(), HasSubstr(std::string("systemctl ") + failing + " 失败"));
      EXPECT_THAT(s.message(), HasSubstr("System has not been booted with systemd"));
      EXPECT_THAT(s.message(), HasSubstr("服务未安装"));
      EXPECT_EQ(ReadText(server), earlier ? std::optional<std::string>("# an earlier unit\n") : std::nullopt);
      EXPECT_FALSE(std::filesystem::exists(panel));
    }
  // Installed with a working systemctl, removed with a failing one: the units
  // stay, still enabled, and the command says why.
  testing_support::TempWorkspace ws;
  TempDir units;
  std::string root = std::filesystem::path(ws.path()).lexically_normal().string();
  std::string server = units.path() + "/" + ServiceUnitName(root);
  {
    FakeSystemctl fake("none");
    ASSERT_TRUE(InstallService({units.path(), true}).ok());
    EXPECT_THAT(fake.calls(), HasSubstr("daemon-reload\nenable " + ServiceUnitName(root) + "\n"));
  }
  {
    FakeSystemctl fake("disable");
    Status s = RemoveService({units.path(), true});
    ASSERT_FALSE(s.ok());
    EXPECT_THAT(s.message(), HasSubstr("systemctl disable 失败"));
    EXPECT_TRUE(std::filesystem::exists(server));
  }
  {
    FakeSystemctl fake("daemon-reload");
    EXPECT_THAT(RemoveService({units.path(), true}).message(), HasSubstr("systemctl daemon-reload 失败"));
  }
}

// hestrel run in a real terminal: the menu's commands from another shell
// reach its server, and SIGTERM or Ctrl-C stop the server the normal way.
TEST(ServiceTest, RunServesInTheForegroundUntilStopped) {
  for (const char* how : {"SIGTERM", "C-c"}) {
    SCOPED_TRACE(how);
    testing_support::TempWorkspace ws;
    testing_support::InstallTestServer(ws.path(), testing_support::SavingServer());
    testing_support::TmuxSession term({testing_support::HestrelBinary(), "run"},
                                      {.env = {{"HESTREL_HOME", ws.path()}}});
    ASSERT_TRUE(term.ok());
    RunFiles files = RunFilesOf(ws.path());
    ASSERT_TRUE(testing_support::WaitFor([&] { return ReadRecord(files).has_value(); }, 20s))
        << term.Capture();
    testing_support::RunOptions env{.env = {{"HESTREL_HOME", ws.path()}}};
    EXPECT_THAT(testing_support::RunHestrel({"status"}, env).out, HasSubstr("服务器运行中"));
    testing_support::RunResult said = testing_support::RunHestrel({"start"}, env);
    EXPECT_THAT(said.err, HasSubstr("服务器已在运行"));
    // The record names this very process as the supervisor: nothing detached.
    std::optional<ServerRecord> record = ReadRecord(files);
    ASSERT_TRUE(record);
    if (std::string(how) == "SIGTERM")
      ASSERT_EQ(::kill(record->supervisor, SIGTERM), 0);
    else
      term.Press({"C-c"});
    std::optional<int> status = term.WaitForExit(60s);
    ASSERT_TRUE(status) << term.Capture();
    EXPECT_EQ(*status, 0) << term.Capture();
    EXPECT_TRUE(std::filesystem::exists(ws / "servers/saved.txt")) << term.Capture();
    std::string panel = ReadText(ws / "logs/panel.log").value_or("");
    EXPECT_THAT(panel, HasSubstr("STOP   (正常关闭)"));
    EXPECT_THAT(panel, ::testing::Not(HasSubstr("KILL")));
    EXPECT_THAT(testing_support::RunHestrel({"status"}, env).out, HasSubstr("服务器未运行"));
  }
}

}  // namespace

namespace {

// A service whose server crashed for good ends with a failure, so that
// systemd shows the unit failed.
TEST(ServiceRunTest, RunFailsWhenTheServerCrashedForGood) {
  testing_support::TempWorkspace ws;
  testing_support::TestServerOptions options;
  options.exitAfterMs = 300;
  options.exitStatus = 1;
  testing_support::InstallTestServer(ws.path(), options);  // restarts off
  testing_support::RunResult r = testing_support::RunHestrel({"run"}, {.timeout_seconds = 60});
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  EXPECT_THAT(r.err, HasSubstr("服务器崩溃，未再自动重启"));
  EXPECT_THAT(ReadText(ws / "logs/panel.log").value_or(""), HasSubstr("CRASH  (退出码 1)"));
}

}  // namespace
