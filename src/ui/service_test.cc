#include "ui/service.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <filesystem>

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

// Every awkward workspace and program path gives units that systemd accepts
// and reads back as the same words.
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
    }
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
