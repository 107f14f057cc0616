// The setup wizard through the built program, against the local HTTPS stand-ins
// of the outside services.
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <regex>
#include <string>

#include "fake_services.h"
#include "https_server.h"
#include "run_binary.h"
#include "test_server.h"
#include "tmux.h"
#include "workspace.h"
#include "workspace/config.h"
#include "workspace/server_files.h"

namespace {

using testing_support::HttpsServer;
using testing_support::ReadText;
using testing_support::RunHestrel;
using testing_support::RunResult;
using testing_support::TempDir;
using testing_support::WriteText;

// The main menu; a run that stopped at the menu and left with "0" ends its output with this exact
// text.
const char kMenu[] =
    "\n 1) 启动服务器     5) 查看控制台      9) Web 面板\n"
    " 2) 关闭服务器     6) 修改配置        10) 查看面板日志\n"
    " 3) 重启服务器     7) 备份存档        11) 检查更新\n"
    " 4) 服务器状态     8) 恢复存档         0) 退出\n"
    "请输入编号: ";
// Printed once everything is saved. An init run ends right after it, while a plain run goes on to
// the status line and the menu.
const char kDone[] = "\n全部完成！菜单中按 1 即可启动服务器。\n";
// Small heaps for the test server, then the other settings as offered.
const char kSettings[] = "64M\n32M\n\n\n\n\n\n\n";

// The jar the services hand out: the Java test server.
std::string servedJar() {
  // A missing test jar fails the test, but an empty string is still returned, so building the
  // fixture goes on.
  auto jar = ReadText(HESTREL_TESTSERVER_JAR);
  EXPECT_TRUE(jar.has_value());
  return jar.value_or("");
}

// The position (from 1) of a release in the captured version manifest.
int releasePosition(const std::string& id) {
  // Only "release" entries are counted, so the number is the position the tests type at step 2 to
  // pick that release; e.g. one snapshot listed before "1.21.4" still gives 1. An absent id gives
  // -1.
  auto manifest = nlohmann::json::parse(testing_support::ApiFixture("version_manifest.json"));
  int position = 0;
  for (const auto& v : manifest["versions"]) {
    if (v["type"] != "release") continue;
    position++;
    if (v["id"] == id) return position;
  }
  return -1;
}

// A workspace, the stand-in services and the environment that joins them.
class WizardProgram : public ::testing::Test {
 protected:
  // Members are built in declaration order, so home_ and server_ exist before fake_ sets the
  // service paths on server_; fake_.jar holds the bytes a test expects to find installed.
  WizardProgram() : fake_(testing_support::ServeFakeServices(server_, servedJar())) {}
  // Stops any server a test left running in the fixture's home; it runs before the members are
  // destroyed, so home_ still exists.
  ~WizardProgram() override { testing_support::KillWorkspaceServer(home_.path()); }

  // Runs the built program with the input on standard input and the service host variables aimed
  // at server_. An empty home means the fixture's own workspace, so a test can also use separate
  // ones.
  RunResult run(const std::vector<std::string>& args, const std::string& input, std::string home = "") {
    testing_support::RunOptions options;
    options.input = input;
    options.env = testing_support::ServiceEnv(server_);
    options.env["HESTREL_HOME"] = home.empty() ? home_.path() : home;
    options.env["TZ"] = "CST-8";  // a fixed local offset of +08:00
    return RunHestrel(args, options);
  }
  // A missing or undecodable config.json fails the test and yields a default Config, so the later
  // checks fail on values.
  Config saved() const {
    Result<Config> c = DecodeConfig(ReadText(home_ / "config.json").value_or(""));
    EXPECT_TRUE(c.ok()) << c.message();
    return c.ok() ? *c : Config{};
  }
  // "<missing>" makes a file that was never written compare as a visible value.
  std::string file(const std::string& rel) const { return ReadText(home_ / rel).value_or("<missing>"); }

  TempDir home_;
  HttpsServer server_;
  testing_support::FakeServices fake_;
};

TEST_F(WizardProgram, FirstStartRunsTheWizardForEachCoreThenShowsTheMenu) {
  struct Case {
    const char* core;
    std::string answers;  // steps 1 and 2
    std::string mirror;   // the mirror answer, Vanilla only
    std::string version;
    std::string javaLine;
    std::string fromCatalog;
    std::string build;
    std::string installer;
  } cases[] = {
      {"paper", "1\nn\n\n", "", "1.21.4", "  该版本需要 Java 21，正在检测本机 Java...",
       "  检查最新稳定构建... 已选 1.21.4\n  已选版本: 1.21.4\n", "231", ""},
      {"vanilla", "2\nn\n" + std::to_string(releasePosition("1.21.4")) + "\n", "\n", "1.21.4",
       "  该版本需要 Java 21，正在检测本机 Java...", "  已选版本: 1.21.4\n", "", ""},
      // A typed version has no per-version record: the table gives 17, which the test JDK meets.
      {"fabric", "3\nn\n1.20.4\n", "", "1.20.4", "  该版本需要 Java 17，正在检测本机 Java... OK\n",
       "  已选版本: 1.20.4\n", "0.18.6", "0.10.2"},
  };
  // Each case gets a fresh home with no config.json, so the program starts with the wizard each
  // time.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.core);
    TempDir home;
    // The input follows the wizard: steps 1 and 2, the eight settings, the mirror answer for
    // vanilla only, "agree" for the EULA, and then "0" to leave the menu.
    RunResult r = run({}, c.answers + kSettings + c.mirror + "agree\n0\n", home.path());
    SCOPED_TRACE(r.out);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_NE(r.out.find(c.fromCatalog), std::string::npos);
    EXPECT_NE(r.out.find(c.javaLine), std::string::npos);
    std::string jar = std::string(c.core) + "-" + c.version + ".jar";
    // The jar is saved as core-version.jar, e.g. "fabric-1.20.4.jar", and that line comes just
    // before the completion text.
    EXPECT_NE(r.out.find("\n  已保存: " + jar + "\n" + kDone), std::string::npos);
    // The menu follows the wizard.
    EXPECT_NE(r.out.find(std::string(kDone) + "\n[● 未运行]"), std::string::npos);
    EXPECT_TRUE(r.out.ends_with(kMenu));

    Result<Config> saved = DecodeConfig(ReadText(home / "config.json").value_or(""));
    ASSERT_TRUE(saved.ok()) << saved.message();
    EXPECT_TRUE(saved->Initialized);
    EXPECT_EQ(saved->Core, c.core);
    EXPECT_EQ(saved->MCVersion, c.version);
    EXPECT_EQ(saved->ServerJar, jar);
    EXPECT_EQ(saved->CoreBuild, c.build);
    EXPECT_EQ(saved->CoreInstaller, c.installer);
    // Only vanilla asks about the mirror, and its Enter turns the mirror on; the other cores leave
    // it off.
    EXPECT_EQ(saved->Mirror, std::string(c.core) == "vanilla");
    EXPECT_TRUE(saved->EulaAccepted);
    // The time carries +08:00 because run sets TZ to CST-8.
    EXPECT_TRUE(
        std::regex_match(saved->EulaAcceptedAt, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\+08:00)")))
        << saved->EulaAcceptedAt;
    EXPECT_EQ(ReadText(home / ("servers/" + jar)), fake_.jar);
    EXPECT_EQ(ReadText(home / "servers/eula.txt"),
              "#Accepted by user input 'agree' at " + saved->EulaAcceptedAt + "\neula=true\n");
    // Only the two heap sizes differ from the defaults, and they do not appear in
    // server.properties, so the file matches a default Config.
    EXPECT_EQ(ReadText(home / "servers/server.properties"), ServerPropertiesText(Config{}));
    std::string panel = ReadText(home / "logs/panel.log").value_or("");
    EXPECT_TRUE(
        panel.ends_with(" INIT   core=" + std::string(c.core) + " ver=" + c.version + " eula=accepted\n"))
        << panel;
  }
}

TEST_F(WizardProgram, MenuEntrySixRunsTheWizardAgain) {
  // The first run sets up paper with every default and leaves, so its answers become the defaults
  // the second run offers.
  ASSERT_EQ(run({}, std::string("1\nn\n\n") + kSettings + "agree\n0\n").status, 0);
  Config first = saved();
  // "6" reopens the wizard from the menu, "3" picks fabric, "n" skips the listing, and the
  // position picks 1.21.4. Six Enters keep the heaps, port, online mode, players and difficulty,
  // and then come the world name and Enter for the MOTD. Fabric asks no mirror question.
  RunResult r = run({}, std::string("6\n3\nn\n") + std::to_string(releasePosition("1.21.4")) +
                            "\n\n\n\n\n\n\n新世界\n\nagree\n0\n");
  SCOPED_TRACE(r.out);
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.out.find(std::string(kMenu) + "\n=== 第 1 步：选择服务端核心 ===\n"), std::string::npos);
  EXPECT_NE(r.out.find("  最大内存 (如 2G) [64M]: "), std::string::npos)
      << "earlier answers are the defaults";
  EXPECT_TRUE(r.out.ends_with(kMenu));
  Config second = saved();
  EXPECT_EQ(second.Core, "fabric");
  EXPECT_EQ(second.ServerJar, "fabric-1.21.4.jar");
  EXPECT_EQ(second.LevelName, "新世界");
  EXPECT_TRUE(second.Initialized);
  // The earlier jar stays; server.properties is replaced.
  EXPECT_EQ(file("servers/" + first.ServerJar), fake_.jar);
  EXPECT_NE(file("servers/server.properties").find("\nlevel-name=新世界\n"), std::string::npos);
}

TEST_F(WizardProgram, InitEndsWithTheWizardAndRefusalOrFailureLeavesTheFiles) {
  // The extra argument after init does not stop it. Init shows no menu, so the input ends at
  // "agree".
  RunResult r = run({"init", "extra"}, std::string("1\nn\n\n") + kSettings + "agree\n");
  EXPECT_EQ(r.status, 0);
  EXPECT_TRUE(r.out.ends_with(kDone)) << "no menu after init";
  // Taken after a good init; every failing run below must leave these four files byte for byte as
  // they are.
  std::string config = file("config.json"), eula = file("servers/eula.txt"),
              properties = file("servers/server.properties"), panel = file("logs/panel.log");

  struct Case {
    const char* name;
    std::string input;
    int status;
    std::string ending;
  } cases[] = {
      {"EULA refused", std::string("1\nn\n1\n") + kSettings + "Agree\n", 0,
       "（其他输入将退出）:   未同意 EULA，向导退出。未写入任何 eula 文件。\n"},
      {"Paper without a stable build", std::string("1\nn\n1.21.5\n") + kSettings + "agree\n", 1,
       "\n=== 第 5 步：下载服务端 ===\n  下载失败: 版本 1.21.5 暂无稳定构建\n"},
      {"Fabric version not served", std::string("3\nn\n1.7.10\n") + kSettings + "agree\n", 1,
       "/server/jar\n"},
  };
  // The refusal case answers "Agree", which is not exact, and exits with 0. 1.21.5 has no stable
  // build, so the paper case fails at the download with status 1. Fabric 1.7.10 is answered with a
  // 404, whose message ends with the requested path.
  for (const auto& c : cases) {
    RunResult again = run({"init"}, c.input);
    SCOPED_TRACE(c.name + std::string("\n") + again.out);
    EXPECT_EQ(again.status, c.status);
    EXPECT_TRUE(again.out.ends_with(c.ending));
    EXPECT_EQ(file("config.json"), config);
    EXPECT_EQ(file("servers/eula.txt"), eula);
    EXPECT_EQ(file("servers/server.properties"), properties);
    EXPECT_EQ(file("logs/panel.log"), panel);
  }
  // A separate run checks the start of the 404 message, since the case above matches only its
  // tail.
  EXPECT_NE(
      run({"init"}, std::string("3\nn\n1.7.10\n") + kSettings + "agree\n").out.find("  下载失败: HTTP 404: "),
      std::string::npos);
}

TEST_F(WizardProgram, ACrashBeforeTheRenameKeepsTheFileAndTheNextSaveClearsItsTemporary) {
  const std::string first = std::string("1\nn\n\n") + kSettings + "agree\n";
  // Only the MOTD differs from the first run, so the final check shows that the second save took
  // effect.
  const std::string second = std::string("1\nn\n\n") + "64M\n32M\n\n\n\n\n\n第二次\n" + "agree\n";
  for (const char* rel : {"config.json", "servers/eula.txt", "servers/server.properties"}) {
    SCOPED_TRACE(rel);
    TempDir home;
    ASSERT_EQ(run({"init"}, first, home.path()).status, 0);
    const std::string path = home / rel;
    const std::string before = ReadText(path).value_or("<missing>");
    const std::string dir = path.substr(0, path.rfind('/'));
    // Temporaries sit in the same directory as the file and are named "." plus the file name plus
    // ".tmp-" and a suffix.
    const std::string prefix = "." + path.substr(path.rfind('/') + 1) + ".tmp-";
    auto temporaries = [&] {
      std::vector<std::string> names;
      for (const auto& e : std::filesystem::directory_iterator(dir))
        if (e.path().filename().string().starts_with(prefix)) names.push_back(e.path().filename());
      return names;
    };

    // Killed after the new content is written, before it is renamed into place.
    testing_support::RunOptions options;
    options.input = second;
    options.env = testing_support::ServiceEnv(server_);
    options.env["HESTREL_HOME"] = home.path();
    // strace follows child processes, watches only renames that touch this path, and kills the
    // program with SIGKILL at the first one. The new content is then left in its temporary, and
    // the old file stays in place.
    RunResult killed = testing_support::RunProgram(
        {"strace", "-f", "-qq", "-o", "/dev/null", "-P", path, "-e", "trace=rename,renameat,renameat2", "-e",
         "inject=rename,renameat,renameat2:signal=SIGKILL", testing_support::HestrelBinary(), "init"},
        options);
    // 128 plus the signal number is the usual status for a process killed by that signal.
    EXPECT_EQ(killed.status, 128 + SIGKILL) << killed.out << killed.err;
    EXPECT_EQ(ReadText(path), before);
    EXPECT_EQ(temporaries().size(), 1u);

    // The next save replaces the file and leaves no temporary behind.
    RunResult again = run({"init"}, second, home.path());
    EXPECT_EQ(again.status, 0) << again.out;
    Result<Config> saved = DecodeConfig(ReadText(home / "config.json").value_or(""));
    EXPECT_EQ(saved.ok() ? saved->Motd : saved.message(), "第二次");
    EXPECT_TRUE(ReadText(path).has_value());
    // The later save removed the temporary left by the killed run as well as its own.
    EXPECT_EQ(temporaries(), std::vector<std::string>{});
  }
}

TEST_F(WizardProgram, FailedCatalogFetchLeadsToManualEntry) {
  // The paper catalog path now answers 503, so the fetch fails and the wizard offers manual entry.
  server_.serve("/v3/projects/paper/versions", "{\"error\":\"busy\"}", 503);
  // No list is offered, so no "n" follows the core. The first Enter at the fallback prompt asks
  // again, and the version is typed next.
  RunResult r = run({"init"}, std::string("1\n\n1.20.4\n") + kSettings + "agree\n");
  SCOPED_TRACE(r.out);
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.out.find("  正在获取版本列表...\n  获取版本列表失败: "), std::string::npos);
  EXPECT_NE(r.out.find("503"), std::string::npos);
  EXPECT_NE(
      r.out.find("\n  可手动输入版本号（如 1.21.4）:   可手动输入版本号（如 1.21.4）:   已选版本: 1.20.4\n"),
      std::string::npos);
  EXPECT_EQ(saved().ServerJar, "paper-1.20.4.jar");
}

TEST_F(WizardProgram, InitWithAJarInstallsWithoutAnyNetwork) {
  // Every service host is a port where nothing listens.
  std::string gone;
  {
    HttpsServer closed;
    // The server is dropped at the end of the block, so its address stays valid with nothing
    // answering there.
    gone = closed.host();
  }
  TempDir own;
  std::string jar = servedJar();
  WriteText(own / "my.jar", jar);
  testing_support::RunOptions options;
  // With a jar whose name says nothing, the wizard asks for the core ("1") and then the version,
  // with no listing question.
  options.input = std::string("1\n1.21.4\n") + kSettings + "agree\n";
  options.env = testing_support::ServiceEnv(server_);
  for (const char* host : {"HESTREL_META_HOST", "HESTREL_DATA_HOST", "HESTREL_MIRROR_HOST", "HESTREL_PAPER_HOST",
                           "HESTREL_FABRIC_HOST"})
    options.env[host] = gone;
  options.env["HESTREL_HOME"] = home_.path();
  // The relative "./my.jar" is resolved against own, the working directory.
  options.cwd = own.path();
  RunResult r = RunHestrel({"init", "--jar", "./my.jar"}, options);
  SCOPED_TRACE(r.out);
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.out.find("  文件完整，SHA-256: " + testing_support::HexDigest("sha256", jar) + "\n"), std::string::npos);
  EXPECT_NE(r.out.find("  无法从文件得知它的核心和版本，请选择：\n"), std::string::npos);
  EXPECT_NE(r.out.find(kDone), std::string::npos);
  EXPECT_EQ(saved().ServerJar, "paper-1.21.4.jar");
  EXPECT_EQ(file("servers/paper-1.21.4.jar"), jar);
  // The operator's file stays where it was; the workspace gets a copy.
  EXPECT_EQ(ReadText(own / "my.jar"), jar);
  // Even hosts still aimed at server_ were never contacted.
  EXPECT_TRUE(server_.requests().empty());

  // A file that is no jar is refused before any question.
  WriteText(own / "notes.txt", "hello");
  r = RunHestrel({"init", "--jar", "notes.txt"}, options);
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.out.find("  无法使用该文件: notes.txt 不是完整的 jar (zip) 文件"), std::string::npos) << r.out;
}

TEST_F(WizardProgram, NewUserSetsUpAndStartsTheServer) {
  // Wizard with the answers a new operator gives, then start, status, stop, leave.
  RunResult r = run({}, std::string("\n\n\n") + kSettings + "agree\n1\n4\n2\n0\n");
  SCOPED_TRACE(r.out);
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.out.find(std::string(kDone)), std::string::npos);
  EXPECT_NE(r.out.find("  已在后台启动。"), std::string::npos);
  EXPECT_NE(r.out.find("  运行中 (PID "), std::string::npos);
  // Status shows the core and version, then the heaps from kSettings, smallest first.
  EXPECT_NE(r.out.find("  核心版本: paper 1.21.4\n  内存: 32M ~ 64M\n"), std::string::npos);
  EXPECT_NE(r.out.find("  服务器已关闭。\n"), std::string::npos);
  // The downloaded jar is what ran.
  std::string console = file("logs/console.log");
  EXPECT_NE(console.find("Starting minecraft server version test"), std::string::npos) << console;
  std::string panel = file("logs/panel.log");
  EXPECT_NE(panel.find("INIT   core=paper ver=1.21.4 eula=accepted\n"), std::string::npos) << panel;
  EXPECT_NE(panel.find("START  core=paper ver=1.21.4"), std::string::npos) << panel;
}

TEST_F(WizardProgram, ProgressLineOverwritesItselfInATerminal) {
  // A jar of several megabytes arrives in many reads, each redrawing the line.
  HttpsServer big;
  std::string jar = testing_support::ZipArchive("data.bin", std::string(6 * 1048576, 'j'));
  testing_support::ServeFakeServices(big, jar);
  std::map<std::string, std::string> env = {{"HESTREL_HOME", home_.path()}};
  // Only variables that have a value are passed to the terminal session.
  for (const auto& [k, v] : testing_support::ServiceEnv(big))
    if (v) env[k] = *v;
  // tmux gives the program a real terminal, where the progress line redraws itself in place.
  testing_support::TmuxSession tmux({testing_support::HestrelBinary(), "init"}, {.env = env});
  ASSERT_TRUE(tmux.ok());
  // Answer each prompt once it shows, as an operator does.
  std::pair<const char*, const char*> steps[] = {{"默认 1]: ", "1"},
                                                 {"[Y/n]: ", "n"},
                                                 {"最新稳定版）: ", ""},
                                                 {"(如 2G) [2G]: ", "64M"},
                                                 {"初始内存 [1G]: ", "32M"},
                                                 {"[25565]: ", ""},
                                                 {"离线) [y]: ", ""},
                                                 {"最大玩家数 [20]: ", ""},
                                                 {"[normal]: ", ""},
                                                 {"世界名称 [world]: ", ""},
                                                 {"[A Minecraft Server]: ", ""},
                                                 {"（其他输入将退出）: ", "agree"}};
  for (const auto& [prompt, answer] : steps) {
    ASSERT_TRUE(tmux.WaitFor(prompt)) << prompt << "\n" << tmux.Capture();
    tmux.TypeLine(answer);
  }
  // The download may take up to 60 seconds; WaitForExit then confirms that init ended on its own.
  ASSERT_TRUE(tmux.WaitFor("全部完成！", 1, std::chrono::seconds(60))) << tmux.Capture();
  ASSERT_TRUE(tmux.WaitForExit().has_value());
  std::string screen = tmux.Capture();
  SCOPED_TRACE(screen);
  EXPECT_EQ(tmux.Count("下载中"), 1) << "each redraw overwrote the line";
  // The last state of the line shows 100.0% of 6 MB with a speed, padded with spaces to clear
  // longer earlier text, followed by the saved line.
  EXPECT_TRUE(std::regex_search(
      screen,
      std::regex("\n  下载 Paper 1\\.21\\.4 \\.\\.\\.\n  下载中  100\\.0% \\(6/6 MB, [0-9.]+ MB/s\\) *\n"
                 "  已保存: paper-1\\.21\\.4\\.jar\n")));
}

}  // namespace
