/*
 * Runs RunWizard in a forked child against scripted outside operations and checks what it printed,
 * called and saved. Each Scenario turns its fields into a WizardOps whose calls print a bracketed
 * record on standard error. A test then reads the child's standard output for prompts and notices,
 * its standard error for which operations ran and in what order, and the files in its
 * TempWorkspace for what was saved. The cases follow the wizard step by step: core, version list
 * and stable-build search, Java requirement and probe, settings, mirror, EULA and download. They
 * also cover the exits on refusal, end of input or failure, running again, and installing a jar
 * the operator already has.
 */
#include "ui/wizard.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <regex>
#include <string>
#include <vector>

#include "base/output.h"
#include "fake_services.h"
#include "run_forked.h"
#include "workspace.h"
#include "workspace/server_files.h"

namespace {

using testing_support::ForkResult;
using testing_support::ReadText;
using testing_support::RunForked;
using testing_support::TempDir;
using testing_support::TempWorkspace;
using testing_support::WriteText;

// A scripted world around the wizard. Every outside call is logged on
// standard error, so a test sees which calls were made and in what order.
struct Scenario {
  // The third field is the entry's own Java requirement, with 0 meaning none; only the paper
  // entries have one, and only the vanilla entries carry a record URL.
  std::vector<CoreVersion> paper = {{"1.21.4", "", 21}, {"1.21.3", "", 0}, {"1.20.6", "", 0}};
  std::vector<CoreVersion> vanilla = {{"1.21.4", "https://meta/1.21.4.json", 0},
                                      {"1.21.3", "https://meta/1.21.3.json", 0}};
  std::string catalogError;                                          // non-empty: the fetch fails with it
  std::vector<std::string> stable = {"1.21.4", "1.21.3", "1.20.6"};  // Paper versions with a stable build
  int64_t recordJava = 0;                                            // what vanillaJavaMin answers
  // The default probe reports a Java that meets the need: the middle field says whether it passed,
  // and the last carries an error for a missing or unreadable Java.
  JavaCheck java{"openjdk version \"21.0.2\"\n", true, {}};
  std::string downloadError;  // non-empty: the download fails with it
  PackageOffer aptOffer = PackageOffer::Offered;  // what apt-cache says of the hinted package

  WizardOps ops() const {
    WizardOps o;
    // Every lambda captures this, so the Scenario has to outlive the returned ops; runWizard keeps
    // its reference alive for the whole forked call.
    o.listPaperVersions = [this]() -> Result<std::vector<CoreVersion>> {
      PrintErr("[paper catalog]\n");
      if (!catalogError.empty()) return Status::Error(catalogError);
      return paper;
    };
    o.listVanillaVersions = [this](const Config& c) -> Result<std::vector<CoreVersion>> {
      PrintErr(Sprintf("[vanilla catalog mirror=%d]\n", c.Mirror));
      if (!catalogError.empty()) return Status::Error(catalogError);
      return vanilla;
    };
    // A linear match against stable, so an empty list answers false for every version asked.
    o.paperHasStableBuild = [this](const std::string& v) {
      PrintErr("[stable? " + v + "]\n");
      for (const auto& s : stable)
        if (s == v) return true;
      return false;
    };
    o.vanillaJavaMin = [this](const Config* c, const std::string& url) {
      // Logs -1 as the mirror setting when no Config is passed.
      PrintErr(Sprintf("[record %s mirror=%d]\n", url.c_str(), c ? c->Mirror : -1));
      return recordJava;
    };
    o.aptPackageOffer = [this](const std::string& package) {
      PrintErr("[apt-cache " + package + "]\n");
      return aptOffer;
    };
    o.checkJava = [this](const std::string& path, int64_t needed) {
      PrintErr(Sprintf("[java %s %lld]\n", path.c_str(), static_cast<long long>(needed)));
      return java;
    };
    // Like a real download, it writes a file named core-version.jar into the servers directory, so
    // later checks on the saved jar hold. It returns that name with empty build and installer
    // fields, and writes nothing when downloadError is set.
    o.downloadCore = [this](const Config& c, const std::string& core,
                            const std::string& version) -> Result<CoreJar> {
      PrintErr(Sprintf("[download %s %s mirror=%d]\n", core.c_str(), version.c_str(), c.Mirror));
      if (!downloadError.empty()) return Status::Error(downloadError);
      std::string name = core + "-" + version + ".jar";
      WriteText(c.ServersDir() + "/" + name, "jar");
      return CoreJar{name, "", ""};
    };
    return o;
  }
};

// Runs the wizard in a child on the given Config and answers.
ForkResult runWizard(const Scenario& scenario, const std::string& input, Config config = {}) {
  // The child works on its own copy of config. The final stderr line appears only when RunWizard
  // returned instead of ending the process, and it records whether the Config was left marked
  // initialized.
  return RunForked(input, [&] {
    RunWizard(config, scenario.ops());
    PrintErr("[returned initialized=" + std::string(config.Initialized ? "true" : "false") + "]\n");
  });
}

// Answers of step 3 that keep every default (eight prompts).
const std::string kDefaultSettings = "\n\n\n\n\n\n\n\n";

// A missing or undecodable config.json fails the test and yields a default Config, so the caller's
// checks fail on values instead of crashing.
Config savedConfig(const TempWorkspace& ws) {
  auto text = ReadText(ws / "config.json");
  EXPECT_TRUE(text.has_value());
  Result<Config> c = DecodeConfig(text.value_or(""));
  EXPECT_TRUE(c.ok()) << c.message();
  return c.ok() ? *c : Config{};
}

TEST(Wizard, FirstSetupWithEveryDefaultTranscript) {
  TempWorkspace ws;
  Scenario s;
  // Only 1.21.3 has a stable build, so the search skips the first entry and settles on the second.
  s.stable = {"1.21.3"};
  // Three Enters pick paper, show the list and take the latest stable version; all settings keep
  // their defaults.
  ForkResult r = runWizard(s, "\n\n\n" + kDefaultSettings + "agree\n");
  EXPECT_TRUE(r.returned) << r.out << r.err;
  const std::string expected =
      "\n=== 第 1 步：选择服务端核心 ===\n"
      "  1) Paper   （推荐，性能好、插件生态最全）\n"
      "  2) 原版 Vanilla（Mojang 官方）\n"
      "  3) Fabric  （轻量 Mod）\n"
      "请选择 [1-3，默认 1]: "
      "\n=== 第 2 步：选择游戏版本 ===\n"
      "  正在获取版本列表... 共 3 个版本。\n"
      "  显示前 10 个版本? [Y/n]: "
      "     1) 1.21.4\n"
      "     2) 1.21.3\n"
      "     3) 1.20.6\n"
      "  输入版本号或序号（直接回车=最新稳定版）: "
      "  检查最新稳定构建... 已选 1.21.3\n"
      "  已选版本: 1.21.3\n"
      "  该版本需要 Java 21，正在检测本机 Java... OK\n"
      "\n=== 第 3 步：基础配置（直接回车使用默认值）===\n"
      "  最大内存 (如 2G) [2G]: "
      "  初始内存 [1G]: "
      "  服务端口 [25565]: "
      "  正版校验 online-mode (y=正版/n=离线) [y]: "
      "  最大玩家数 [20]: "
      "  难度 peaceful/easy/normal/hard [normal]: "
      "  世界名称 [world]: "
      "  服务器简介 (MOTD) [A Minecraft Server]: "
      "\n=== 第 4 步：Minecraft EULA（最终用户许可协议）===\n"
      "  你必须同意 Mojang 的 EULA 才能开服。\n"
      "  ---- 摘要 ----\n"
      "  - 服务器归你所有，但玩家数据遵守 Mojang 政策；\n"
      "  - 不得利用服务器销售与 Mojang 知识产权冲突的商品；\n"
      "  - 需遵守 Minecraft 的使用规范。\n"
      "  完整协议: https://aka.ms/MinecraftEULA\n"
      "  ---- 摘要结束 ----\n"
      "  阅读并同意 EULA 请输入 agree（其他输入将退出）: "
      "\n=== 第 5 步：下载服务端 ===\n"
      "  已保存: paper-1.21.3.jar\n"
      "\n全部完成！菜单中按 1 即可启动服务器。\n";
  // Answers are not echoed when standard input is not a terminal, so each prompt runs straight
  // into the next line of output.
  EXPECT_EQ(r.out, expected);
  // Java requirement of 1.21.3 (no JavaMin) comes from the fixed table.
  EXPECT_EQ(r.err,
            "[paper catalog]\n[stable? 1.21.4]\n[stable? 1.21.3]\n[java java 21]\n"
            "[download paper 1.21.3 mirror=0]\n[returned initialized=true]\n");

  Config c = savedConfig(ws);
  EXPECT_TRUE(c.Initialized);
  EXPECT_EQ(c.Core, "paper");
  EXPECT_EQ(c.MCVersion, "1.21.3");
  EXPECT_EQ(c.ServerJar, "paper-1.21.3.jar");
  EXPECT_TRUE(c.EulaAccepted);
  EXPECT_TRUE(
      std::regex_match(c.EulaAcceptedAt, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(Z|[+-]\d\d:\d\d))")))
      << c.EulaAcceptedAt;
  EXPECT_EQ(ReadText(ws / "servers/eula.txt"),
            "#Accepted by user input 'agree' at " + c.EulaAcceptedAt + "\neula=true\n");
  // Keeping every default gives the same server.properties text as a default Config.
  EXPECT_EQ(ReadText(ws / "servers/server.properties"), ServerPropertiesText(Config{}));
  auto log = ReadText(ws / "logs/panel.log").value_or("");
  EXPECT_TRUE(std::regex_search(log, std::regex(R"(\] INIT   core=paper ver=1\.21\.3 eula=accepted\n$)")))
      << log;
}

TEST(Wizard, CoreAnswers) {
  struct Case {
    std::string answer;
    std::string core;
  } cases[] = {{"2", "vanilla"}, {"3", "fabric"}, {"", "paper"},   {"1", "paper"},
               {"4", "paper"},   {"x", "paper"},  {"22", "paper"}, {"  3  ", "fabric"}};
  for (const auto& c : cases) {
    TempWorkspace ws;
    // Only vanilla asks the mirror question, so only its input carries that answer; an extra line
    // for another core would be read as the EULA answer and refuse it.
    std::string mirror = c.core == "vanilla" ? "\n" : "";
    // After trimming, anything other than "2" or "3" falls to paper, so "4", "x" and "22" all give
    // paper and "  3  " gives fabric.
    ForkResult r = runWizard(Scenario{}, c.answer + "\nn\n1\n" + kDefaultSettings + mirror + "agree\n");
    EXPECT_TRUE(r.returned) << c.answer << r.out;
    EXPECT_EQ(savedConfig(ws).Core, c.core) << c.answer;
    // Fabric and Vanilla pick from the Vanilla catalog.
    EXPECT_NE(r.err.find(c.core == "paper" ? "[paper catalog]" : "[vanilla catalog"), std::string::npos);
  }
}

TEST(Wizard, VersionAnswers) {
  Scenario s;
  s.vanilla.clear();
  // Thirty entries, v1 to v30, so positions past the ten listed still select an entry.
  for (int i = 1; i <= 30; i++)
    s.vanilla.push_back({"v" + std::to_string(i), "https://meta/" + std::to_string(i), 0});
  struct Case {
    std::string answer;
    std::string version;
  } cases[] = {{"15", "v15"}, {"+3", "v3"},         {"30", "v30"},
               {"31", "31"},  {"0", "0"},           {"-1", "-1"},
               {"", "v1"},    {"1.21.4", "1.21.4"}, {"99999999999999999999", "99999999999999999999"}};
  // "15" and "30" select entries, and "+3" reads as position 3. "31", "0" and "-1" are out of
  // range, and the overlong number is not a position, so each is kept as a typed version name.
  for (const auto& c : cases) {
    TempWorkspace ws;
    // The lone line feed after the settings answers the mirror question that vanilla asks.
    ForkResult r = runWizard(s, "2\nn\n" + c.answer + "\n" + kDefaultSettings + "\nagree\n");
    EXPECT_TRUE(r.returned) << c.answer << r.out;
    EXPECT_EQ(savedConfig(ws).MCVersion, c.version) << c.answer;
    EXPECT_NE(r.out.find("  已选版本: " + c.version + "\n"), std::string::npos) << c.answer;
    // Vanilla never runs the stable-build search, so its notice never names the version.
    EXPECT_EQ(r.out.find("已选 " + c.version + "\n"), std::string::npos) << "no stable search for vanilla";
  }
}

TEST(Wizard, ListingShowsAtMostTenEntries) {
  Scenario s;
  s.paper.clear();
  // Twelve entries: Enter, "y" or "Y" list the first ten, and any other answer, including "yes",
  // lists none. The count line always reports all 12.
  for (int i = 1; i <= 12; i++) s.paper.push_back({"p" + std::to_string(i), "", 21});
  struct Case {
    std::string answer;
    bool listed;
  } cases[] = {{"", true}, {"y", true}, {"Y", true}, {"n", false}, {"yes", false}, {"x", false}};
  for (const auto& c : cases) {
    TempWorkspace ws;
    // Answering "no" at the EULA ends the child with status 0, which is enough here, since only
    // the listing is checked.
    ForkResult r = runWizard(s, "1\n" + c.answer + "\n1\n" + kDefaultSettings + "no\n");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out.find("     1) p1\n") != std::string::npos, c.listed) << c.answer;
    EXPECT_EQ(r.out.find("    10) p10\n") != std::string::npos, c.listed) << c.answer;
    EXPECT_EQ(r.out.find("p11"), std::string::npos) << c.answer;
    EXPECT_NE(r.out.find(" 共 12 个版本。\n"), std::string::npos);
  }
}

TEST(Wizard, EmptyOrFailedCatalogAsksUntilAVersionIsTyped) {
  {
    TempWorkspace ws;
    Scenario s;
    s.paper.clear();
    // With an empty catalog, Enter at the version prompt has nothing to pick, so the wizard prints
    // the count again and asks the listing question once more. The "n" answers it before the
    // version is typed.
    ForkResult r = runWizard(s, "\nn\n\nn\n1.20.1\n" + kDefaultSettings + "agree\n");
    EXPECT_TRUE(r.returned) << r.out;
    EXPECT_NE(r.out.find("  正在获取版本列表... 共 0 个版本。\n  显示前 10 个版本? [Y/n]: "
                         "  输入版本号或序号（直接回车=最新稳定版）:  共 0 个版本。\n"),
              std::string::npos)
        << r.out;
    EXPECT_EQ(savedConfig(ws).MCVersion, "1.20.1");
    // A typed version runs no stable-build search; its Java comes from the table.
    EXPECT_EQ(r.err.find("[stable?"), std::string::npos);
    EXPECT_NE(r.err.find("[java java 17]"), std::string::npos);
  }
  {
    TempWorkspace ws;
    Scenario s;
    // Both the catalog and the download fail. Enter at the fallback prompt asks again, "1" is
    // taken as a typed version name and not as a position, and the failed download ends the run
    // with status 1 before config.json exists.
    s.catalogError = "Get \"https://x/\": connection refused";
    s.downloadError = "HTTP 404: https://x/1";
    ForkResult r = runWizard(s, "\n\n1\n" + kDefaultSettings + "agree\n");
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.out.find("  正在获取版本列表...\n  获取版本列表失败: Get \"https://x/\": connection refused\n"
                         "  输入 r 重试，输入 j 使用本机已有的服务端 jar，或手动输入版本号（稍后下载）。\n"
                         "  可手动输入版本号（如 1.21.4）:   可手动输入版本号（如 1.21.4）: "
                         "  已选版本: 1\n"),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("\n=== 第 5 步：下载服务端 ===\n  下载失败: HTTP 404: https://x/1\n"),
              std::string::npos);
    EXPECT_NE(r.err.find("[download paper 1 mirror=0]"), std::string::npos);
    EXPECT_FALSE(ReadText(ws / "config.json").has_value());
  }
}

TEST(Wizard, TypedVersionMustBeAPlainName) {
  TempWorkspace ws;
  Scenario s;
  // Each rejected name leads back to the listing question, which is why every bad version is
  // followed by "n".
  ForkResult r = runWizard(s, "2\nn\n../../x\nn\n.\nn\n..\nn\n1.21.4\n" + kDefaultSettings + "\nagree\n");
  EXPECT_TRUE(r.returned) << r.out;
  size_t notices = 0;
  for (size_t at = 0;
       (at = r.out.find("  版本号不能含 /，也不能是 . 或 ..，请重新输入。\n", at)) != std::string::npos; at++)
    notices++;
  EXPECT_EQ(notices, 3u) << r.out;
  EXPECT_EQ(savedConfig(ws).MCVersion, "1.21.4");
  // A rejected name never reaches the download.
  EXPECT_EQ(r.err.find("[download vanilla .."), std::string::npos);
}

TEST(Wizard, PaperStableBuildSearch) {
  struct Case {
    const char* name;
    std::vector<std::string> stable;
    size_t entries;
    std::string chosen;
    int asked;
    int64_t java;
  } cases[] = {
      {"third has one", {"c"}, 6, "c", 3, 17},
      {"first has one", {"a", "b"}, 6, "a", 1, 21},
      {"none of five", {"f"}, 6, "a", 5, 21},
      {"short catalog", {}, 2, "a", 2, 21},
  };
  // In the six-entry catalog the first entry needs Java 21, the third 17, and the rest give none.
  // The search asks at most five entries in order and stops at the first with a stable build. If
  // none is found, it falls back to the first entry: "none of five" asks five and never reaches
  // "f", and "short catalog" asks both entries.
  for (const auto& c : cases) {
    TempWorkspace ws;
    Scenario s;
    s.paper.clear();
    const char* ids[] = {"a", "b", "c", "d", "e", "f"};
    for (size_t i = 0; i < c.entries; i++) s.paper.push_back({ids[i], "", i == 0 ? 21 : (i == 2 ? 17 : 0)});
    s.stable = c.stable;
    // Enter at the version prompt is what starts the search.
    ForkResult r = runWizard(s, "\nn\n\n" + kDefaultSettings + "no\n");
    EXPECT_NE(r.out.find("  检查最新稳定构建... 已选 " + c.chosen + "\n  已选版本: " + c.chosen + "\n"),
              std::string::npos)
        << c.name << r.out;
    size_t asked = 0;
    for (size_t at = 0; (at = r.err.find("[stable?", at)) != std::string::npos; at++) asked++;
    EXPECT_EQ(asked, static_cast<size_t>(c.asked)) << c.name;
    EXPECT_NE(r.err.find(Sprintf("[java java %lld]", static_cast<long long>(c.java))), std::string::npos)
        << c.name << r.err;
  }
  // A position or a typed version skips the search.
  for (std::string answer : {"2", "1.19"}) {
    TempWorkspace ws;
    ForkResult r = runWizard(Scenario{}, "\nn\n" + answer + "\n" + kDefaultSettings + "no\n");
    EXPECT_EQ(r.out.find("检查最新稳定构建"), std::string::npos) << answer;
    EXPECT_EQ(r.err.find("[stable?"), std::string::npos) << answer;
  }
}

TEST(Wizard, JavaRequirementOrder) {
  struct Case {
    const char* name;
    std::string core;     // answer of step 1
    std::string version;  // answer of step 2
    int64_t recordJava;
    bool recordAsked;
    int64_t needed;
  } cases[] = {
      {"paper JavaMin", "1", "1", 0, false, 21},
      {"paper table, record never asked", "1", "2", 17, false, 21},
      {"vanilla record", "2", "1", 17, true, 17},
      {"vanilla record 0 falls to table", "2", "1", 0, true, 21},
      {"fabric record", "3", "2", 16, true, 16},
      {"vanilla typed, no record", "2", "1.16.5", 17, false, 8},
  };
  // The cases fix the order. A paper entry's own Java minimum wins, and paper never asks a record.
  // Vanilla and fabric ask the record at the entry's URL, and a record of 0 falls to the version
  // table, e.g. 21 for 1.21.4. A typed version has no URL, so it goes straight to the table: 8 for
  // 1.16.5.
  for (const auto& c : cases) {
    TempWorkspace ws;
    Scenario s;
    // The second paper entry carries a URL only to show that paper ignores it.
    s.paper = {{"1.21.4", "", 21}, {"1.21.3", "https://not-used", 0}};
    s.recordJava = c.recordJava;
    // The line feed after the settings answers the mirror question for vanilla. For the other
    // cores it becomes the EULA answer, and either way "no" or Enter refuses, which is enough to
    // check step 2.
    ForkResult r = runWizard(s, c.core + "\nn\n" + c.version + "\n" + kDefaultSettings + "\nno\n");
    EXPECT_EQ(r.err.find("[record ") != std::string::npos, c.recordAsked) << c.name << r.err;
    EXPECT_NE(
        r.out.find(Sprintf("  该版本需要 Java %lld，正在检测本机 Java...", static_cast<long long>(c.needed))),
        std::string::npos)
        << c.name;
  }
}

TEST(Wizard, JavaProbeOutcomes) {
  // The install hints name the package for the Java 21 that version 1.21.4 needs here.
  const std::string hints =
      "    Ubuntu/Debian: sudo apt install openjdk-21-jre-headless\n"
      "    CentOS/RHEL:   sudo yum install java-21-openjdk-headless\n";
  struct Case {
    const char* name;
    JavaCheck java;
    std::string pathAnswer;  // with its line feed, only when asked
    std::string text;
    std::string javaPath;
    PackageOffer apt = PackageOffer::Offered;
  } cases[] = {
      {"ok", {"x", true, {}}, "", "正在检测本机 Java... OK\n", "java"},
      {"too old",
       {"x", false, {}},
       "",
       "正在检测本机 Java...\n  本机 Java 版本过低！需要 Java 21：\n" + hints +
           "  安装后可修改 config.json 的 javaPath 指向新版本。\n\n=== 第 3 步",
       "java"},
      {"missing, path typed",
       {"", false, Status::Error("exec java: No such file")},
       "/opt/jdk 21/bin/java\n",
       "正在检测本机 Java...\n  未检测到 Java！请先安装：\n" + hints +
           "  或输入自定义 java 路径（回车跳过）: \n=== 第 3 步",
       "/opt/jdk 21/bin/java"},
      {"no package for it",
       {"x", false, {}},
       "",
       "本机 Java 版本过低！需要 Java 21：\n"
       "    Ubuntu/Debian: sudo apt install openjdk-21-jre-headless\n"
       "    本机软件源中没有 openjdk-21-jre-headless（用 apt-cache policy openjdk-21-jre-headless 确认）：\n"
       "    可用 apt-cache search openjdk 查找能装的版本，或自行安装 Java 21 后把 config.json 的 javaPath 指向它。\n"
       "    CentOS/RHEL:   sudo yum install java-21-openjdk-headless\n",
       "java",
       PackageOffer::NotOffered},
      {"missing, skipped",
       {"", false, Status::Error("无法识别 Java 版本")},
       "\n",
       "或输入自定义 java 路径（回车跳过）: \n",
       "java"},
  };
  for (const auto& c : cases) {
    TempWorkspace ws;
    Scenario s;
    s.java = c.java;
    s.aptOffer = c.apt;
    // The path answer comes right after the version and before the settings, because the probe and
    // its question belong to step 2.
    ForkResult r = runWizard(s, "1\nn\n1\n" + c.pathAnswer + kDefaultSettings + "agree\n");
    EXPECT_TRUE(r.returned) << c.name << r.out;
    EXPECT_NE(r.out.find(c.text), std::string::npos) << c.name << "\n" << r.out;
    // The probe's raw error text is never shown to the operator.
    EXPECT_EQ(r.out.find("No such file"), std::string::npos);
    // A typed path is saved as typed; a skipped prompt or a version that is too old keeps "java".
    EXPECT_EQ(savedConfig(ws).JavaPath, c.javaPath) << c.name;
    // The typed path is not probed again.
    EXPECT_EQ(r.err.find("[java /opt"), std::string::npos);
  }
}

TEST(Wizard, SettingsAnswers) {
  TempWorkspace ws;
  // The port answer "abc" falls back to 25565 with a notice, "n" turns online mode off, and the
  // MOTD keeps its "=" as typed.
  ForkResult r = runWizard(Scenario{}, "1\nn\n1\n4G\n2G\nabc\nn\n50\nhard\n新世界\n我的服务器=好\nagree\n");
  EXPECT_TRUE(r.returned) << r.out;
  EXPECT_NE(r.out.find("  服务端口 [25565]:   输入无效，使用默认值。\n"), std::string::npos);
  Config c = savedConfig(ws);
  EXPECT_EQ(c.MaxMem, "4G");
  EXPECT_EQ(c.MinMem, "2G");
  EXPECT_EQ(c.Port, 25565);
  EXPECT_FALSE(c.OnlineMode);
  EXPECT_EQ(c.MaxPlayers, 50);
  EXPECT_EQ(c.Difficulty, "hard");
  EXPECT_EQ(c.LevelName, "新世界");
  EXPECT_EQ(c.Motd, "我的服务器=好");
  // server.properties is written from the saved Config, so it reflects every answer.
  EXPECT_EQ(ReadText(ws / "servers/server.properties"), ServerPropertiesText(c));
}

// Memory sizes the JVM would refuse are asked again: a unit it does not
// know, a size too small to run, an initial size above the maximum.
TEST(Wizard, MemoryAnswersAreCheckedAsTheJvmReadsThem) {
  TempWorkspace ws;
  // The first max answer, "2GB", has an unknown unit, and "512" without a unit is too small; "3g"
  // is then taken. "4G" and "4096m" both exceed 3g as the initial size, and Enter keeps 1G.
  // substr(2) drops the two heap answers already given from the defaults.
  ForkResult r =
      runWizard(Scenario{}, "1\nn\n1\n2GB\n512\n3g\n4G\n4096m\n\n" + kDefaultSettings.substr(2) + "agree\n");
  EXPECT_TRUE(r.returned) << r.out;
  EXPECT_NE(r.out.find("  最大内存 (如 2G) [2G]:   内存大小应为数字加单位，如 2G 或 512M，请重新输入。\n"
                       "  最大内存 (如 2G) [2G]:   内存大小至少为 16M，请重新输入。\n"
                       "  最大内存 (如 2G) [2G]:   初始内存 [1G]:   初始内存不能大于最大内存，请重新输入。\n"
                       "  初始内存 [1G]:   初始内存不能大于最大内存，请重新输入。\n"
                       "  初始内存 [1G]:   服务端口"),
            std::string::npos)
      << r.out;
  Config c = savedConfig(ws);
  // The lowercase unit is kept as typed.
  EXPECT_EQ(c.MaxMem, "3g");
  EXPECT_EQ(c.MinMem, "1G");
}

TEST(Wizard, OnlineModeTakesOnlyExactLetters) {
  struct Case {
    bool before;
    std::string answer;
    bool after;
  } cases[] = {{true, "N", true},  {true, "n", false},  {true, "no", true}, {true, "", true},
               {false, "y", true}, {false, "Y", false}, {false, "", false}, {false, "yes", false}};
  for (const auto& c : cases) {
    TempWorkspace ws;
    Config before;
    before.OnlineMode = c.before;
    // Only an exact "n" or "y" changes the setting. Anything else, including "N", "Y", "no", "yes"
    // and Enter, keeps the earlier value, which the prompt also shows as its default.
    ForkResult r = runWizard(Scenario{}, "1\nn\n1\n\n\n\n" + c.answer + "\n\n\n\n\nagree\n", before);
    EXPECT_TRUE(r.returned) << r.out;
    EXPECT_NE(r.out.find(std::string("(y=正版/n=离线) [") + (c.before ? "y" : "n") + "]: "),
              std::string::npos);
    EXPECT_EQ(savedConfig(ws).OnlineMode, c.after) << c.before << " " << c.answer;
  }
}

TEST(Wizard, MirrorQuestionForVanillaOnly) {
  struct Case {
    std::string core;
    std::string answer;  // with line feed when asked
    bool mirrorBefore;
    bool after;
  } cases[] = {{"2", "n\n", true, false}, {"2", "N\n", true, false}, {"2", "no\n", false, true},
               {"2", "\n", false, true},  {"2", "x\n", false, true}, {"1", "", true, true},
               {"3", "", false, false}};
  for (const auto& c : cases) {
    TempWorkspace ws;
    Config before;
    before.Mirror = c.mirrorBefore;
    // "n" and "N" turn the mirror off, and any other answer, Enter and "no" included, turns it on.
    // Cores other than vanilla never ask and keep the earlier value.
    ForkResult r =
        runWizard(Scenario{}, c.core + "\nn\n1\n" + kDefaultSettings + c.answer + "agree\n", before);
    EXPECT_TRUE(r.returned) << r.out;
    EXPECT_EQ(r.out.find("  使用国内镜像加速下载 (BMCLAPI)? [Y/n]: ") != std::string::npos, c.core == "2");
    EXPECT_EQ(savedConfig(ws).Mirror, c.after) << c.core << c.answer;
    // The catalog and record use the setting from before; the download the new one.
    if (c.core != "1") {
      // The catalog and record calls see the mirror setting from before the question, and only the
      // download sees the answer.
      EXPECT_NE(r.err.find(Sprintf("[vanilla catalog mirror=%d]", c.mirrorBefore)), std::string::npos);
      EXPECT_NE(r.err.find(Sprintf("mirror=%d]\n[java", c.mirrorBefore)), std::string::npos) << r.err;
      EXPECT_NE(r.err.find(Sprintf("1.21.4 mirror=%d]\n[returned", c.after)), std::string::npos) << r.err;
    }
  }
}

TEST(Wizard, WorldNameMustBeAPlainFolderName) {
  TempWorkspace ws;
  Config before;
  before.LevelName = "../evil";  // a hand-edited config.json
  // The seven Enters keep six defaults and then give an empty world name, and the default it
  // keeps, "../evil", is itself rejected. With "a/b", "." and "..", that makes four notices before
  // "myworld"; the last Enter answers the MOTD.
  ForkResult r = runWizard(Scenario{}, "1\nn\n1\n\n\n\n\n\n\n\na/b\n.\n..\nmyworld\n\nagree\n", before);
  EXPECT_TRUE(r.returned) << r.out;
  const std::string notice = "  世界名称不能含 /，也不能是 . 或 ..，请重新输入。\n";
  EXPECT_NE(r.out.find("  世界名称 [../evil]: " + notice + "  世界名称 [../evil]: " + notice +
                       "  世界名称 [../evil]: " + notice + "  世界名称 [../evil]: " + notice +
                       "  世界名称 [../evil]: "),
            std::string::npos)
      << r.out;
  EXPECT_EQ(savedConfig(ws).LevelName, "myworld");
}

TEST(Wizard, RefusedEulaEndsWithStatusZeroAndWritesNothing) {
  // Anything other than an exact "agree" after trimming is refused. The process exits with 0
  // without returning and asks no download, and the three old files stay as they were with no
  // panel log written.
  for (std::string answer : {"Agree", "AGREE", "yes", "", "agree."}) {
    TempWorkspace ws;
    WriteText(ws / "config.json", "{\"initialized\": true, \"motd\": \"old\"}\n");
    WriteText(ws / "servers/eula.txt", "old eula\n");
    WriteText(ws / "servers/server.properties", "old props\n");
    ForkResult r = runWizard(Scenario{}, "1\nn\n1\n" + kDefaultSettings + answer + "\n");
    EXPECT_EQ(r.status, 0) << answer;
    EXPECT_FALSE(r.returned);
    EXPECT_TRUE(r.out.ends_with("（其他输入将退出）:   未同意 EULA，向导退出。未写入任何 eula 文件。\n"))
        << r.out;
    EXPECT_EQ(r.err.find("[download"), std::string::npos);
    EXPECT_EQ(ReadText(ws / "config.json"), "{\"initialized\": true, \"motd\": \"old\"}\n");
    EXPECT_EQ(ReadText(ws / "servers/eula.txt"), "old eula\n");
    EXPECT_EQ(ReadText(ws / "servers/server.properties"), "old props\n");
    EXPECT_FALSE(ReadText(ws / "logs/panel.log").has_value());
  }
  // Surrounding blanks are trimmed by the prompt reader.
  TempWorkspace ws;
  ForkResult r = runWizard(Scenario{}, "1\nn\n1\n" + kDefaultSettings + "  agree \t\n");
  EXPECT_TRUE(r.returned) << r.out;
}

TEST(Wizard, FailedDownloadEndsWithStatusOneAndWritesNoConfig) {
  TempWorkspace ws;
  // The download fails after the EULA answer but before any file is written, so the old eula.txt
  // stays and no server.properties appears.
  WriteText(ws / "servers/eula.txt", "old eula\n");
  Scenario s;
  s.downloadError = "版本 1.21.4 暂无稳定构建";
  ForkResult r = runWizard(s, "1\nn\n1\n" + kDefaultSettings + "agree\n");
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(r.out.ends_with("\n=== 第 5 步：下载服务端 ===\n  下载失败: 版本 1.21.4 暂无稳定构建\n"))
      << r.out;
  EXPECT_FALSE(ReadText(ws / "config.json").has_value());
  EXPECT_EQ(ReadText(ws / "servers/eula.txt"), "old eula\n");
  EXPECT_FALSE(ReadText(ws / "servers/server.properties").has_value());
}

TEST(Wizard, FailedSaveEndsWithStatusOneAfterTheServerFiles) {
  TempWorkspace ws;
  // A directory where config.json belongs cannot be replaced by a file.
  ASSERT_EQ(::mkdir((ws / "config.json").c_str(), 0755), 0);
  ForkResult r = runWizard(Scenario{}, "1\nn\n1\n" + kDefaultSettings + "agree\n");
  EXPECT_EQ(r.status, 1);
  // The server files are written before config.json, so they already exist when the failed save
  // ends the run with status 1, and the panel log gets no INIT line.
  EXPECT_NE(r.out.find("  已保存: paper-1.21.4.jar\n配置保存失败: "), std::string::npos) << r.out;
  EXPECT_TRUE(ReadText(ws / "servers/eula.txt").has_value());
  EXPECT_TRUE(ReadText(ws / "servers/server.properties").has_value());
  EXPECT_FALSE(ReadText(ws / "logs/panel.log").has_value());
}

TEST(Wizard, RunningAgainOffersTheEarlierAnswersAndReplacesTheFiles) {
  TempWorkspace ws;
  Config before;
  before.Initialized = true;
  before.Core = "vanilla";
  before.MCVersion = "1.20.1";
  before.ServerJar = "vanilla-1.20.1.jar";
  before.MaxMem = "6G";
  before.Port = 25570;
  before.LevelName = "survival";
  before.Motd = "老服";
  before.EulaAcceptedAt = "2020-01-01T00:00:00Z";
  ASSERT_TRUE(before.Save().ok());
  WriteText(ws / "servers/server.properties", "pvp=false\n");
  // The core is not offered as the default: Enter gives Paper.
  ForkResult r = runWizard(Scenario{}, "\nn\n1\n" + kDefaultSettings + "agree\n", before);
  EXPECT_TRUE(r.returned) << r.out;
  for (const char* prompt : {"  最大内存 (如 2G) [6G]: ", "  服务端口 [25570]: ", "  世界名称 [survival]: ",
                             "  服务器简介 (MOTD) [老服]: "})
    EXPECT_NE(r.out.find(prompt), std::string::npos) << prompt;
  Config c = savedConfig(ws);
  EXPECT_TRUE(c.Initialized);
  EXPECT_EQ(c.Core, "paper");
  EXPECT_EQ(c.ServerJar, "paper-1.21.4.jar");
  EXPECT_EQ(c.LevelName, "survival");
  // Accepting again stores a new acceptance time, and eula.txt matches the new Config.
  EXPECT_NE(c.EulaAcceptedAt, "2020-01-01T00:00:00Z");
  EXPECT_EQ(ReadText(ws / "servers/server.properties"), ServerPropertiesText(c));
  EXPECT_EQ(ReadText(ws / "servers/eula.txt"), EulaText(c));
}

TEST(Wizard, InputEndingAtAPromptEndsTheProgram) {
  TempWorkspace ws;
  // Input runs out at the initial memory prompt: the program prints a notice, exits with 0 and
  // saves nothing.
  ForkResult r = runWizard(Scenario{}, "1\nn\n1\n4G\n");
  EXPECT_EQ(r.status, 0);
  EXPECT_FALSE(r.returned);
  EXPECT_TRUE(r.out.ends_with("  初始内存 [1G]: \n输入已结束，退出。\n")) << r.out;
  EXPECT_FALSE(ReadText(ws / "config.json").has_value());
}

TEST(Wizard, AnUnreachableCatalogOffersARetryAndAJarTheOperatorHas) {
  TempWorkspace ws;
  TempDir own;
  const std::string jar = testing_support::ZipArchive("version.json", "{}");
  WriteText(own / "paper-1.21.4-231.jar", jar);
  // Dropping the last five bytes leaves a file that no longer reads as a complete zip.
  WriteText(own / "cut.jar", jar.substr(0, jar.size() - 5));
  Scenario s;
  s.catalogError = "无法解析域名（DNS 失败，或本机没有网络）: Get \"https://x/\": Could not resolve host: x";
  // Retry (still down), a cut-short jar, then a complete one whose name says what it is.
  ForkResult r = runWizard(s, "1\nr\nj\n" + (own / "cut.jar") + "\nj\n" + (own / "paper-1.21.4-231.jar") +
                                  "\n\n" + kDefaultSettings + "agree\n");
  SCOPED_TRACE(r.out);
  EXPECT_TRUE(r.returned);
  size_t asked = 0;
  for (size_t at = r.err.find("[paper catalog]"); at != std::string::npos; at = r.err.find("[paper catalog]", at + 1))
    asked++;
  EXPECT_EQ(asked, 2u);
  EXPECT_NE(r.out.find("  获取版本列表失败: 无法解析域名（DNS 失败，或本机没有网络）: "), std::string::npos);
  EXPECT_NE(r.out.find("  服务端 jar 的路径:   无法使用该文件: " + (own / "cut.jar") +
                       " 不是完整的 jar (zip) 文件，可能下载不全或已损坏\n"),
            std::string::npos);
  EXPECT_NE(r.out.find("  文件完整，SHA-256: " + testing_support::HexDigest("sha256", jar) +
                       "\n  按文件名识别为 Paper 1.21.4，对吗? [Y/n]:   该版本需要 Java 21"),
            std::string::npos);
  EXPECT_NE(r.out.find("\n=== 第 5 步：安装服务端 ===\n  已保存: paper-1.21.4.jar\n"), std::string::npos);
  EXPECT_EQ(r.err.find("[download"), std::string::npos) << "nothing is downloaded";
  EXPECT_EQ(ReadText(ws / "servers/paper-1.21.4.jar"), jar);
  EXPECT_EQ(ReadText(own / "paper-1.21.4-231.jar"), jar) << "the operator's file stays";
  // No ".part" file is left beside the installed jar.
  EXPECT_FALSE(ReadText(ws / "servers/paper-1.21.4.jar.part").has_value());
  Config saved = savedConfig(ws);
  EXPECT_TRUE(saved.Initialized);
  EXPECT_EQ(saved.ServerJar, "paper-1.21.4.jar");
  EXPECT_EQ(saved.CoreBuild, "231");
}

TEST(Wizard, ALocalJarWhoseNameSaysNothingIsAskedAbout) {
  struct Case {
    const char* name;
    std::string file;
    std::string answers;
    std::string core, version, build;
    std::string mirror;  // the mirror answer, Vanilla only
  } cases[] = {
      {"unknown name", "my.jar", "2\n1.20.1\n", "vanilla", "1.20.1", "", "n\n"},
      {"a name the operator corrects", "fabric-1.21.4.jar", "n\n3\n1.21.3\n", "fabric", "1.21.3", ""},
      {"invalid versions asked again", "server.jar", "\n\n..\n1.21.4\n", "paper", "1.21.4", ""},
      {"the name agreed to", "fabric-server-mc.1.21.4-loader.0.18.6-launcher.1.0.1.jar", "\n", "fabric", "1.21.4",
       "0.18.6"},
  };
  // With a local jar, step 1 shows its path and no catalog is fetched. A name that gives nothing
  // leads to questions about the core and version. "n" rejects a name that was recognized. For
  // "server.jar", Enter picks paper while the empty version and ".." are asked again. The long
  // fabric name is agreed to with Enter and also yields the loader build 0.18.6.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempWorkspace ws;
    TempDir own;
    WriteText(own / c.file, testing_support::ZipArchive("a", "b"));
    Scenario s;
    ForkResult r = RunForked(c.answers + kDefaultSettings + c.mirror + "agree\n", [&] {
      Config config;
      // The Config is made inside the child, so each case starts from defaults.
      RunWizard(config, s.ops(), own / c.file);
    });
    SCOPED_TRACE(r.out);
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.out.find("\n=== 第 1 步：使用本机的服务端 jar ===\n  " + (own / c.file) + "\n"), std::string::npos);
    EXPECT_EQ(r.err.find("catalog]"), std::string::npos) << "no catalog is asked";
    Config saved = savedConfig(ws);
    EXPECT_EQ(saved.Core, c.core);
    EXPECT_EQ(saved.MCVersion, c.version);
    EXPECT_EQ(saved.CoreBuild, c.build);
    EXPECT_EQ(saved.ServerJar, c.core + "-" + c.version + ".jar");
    EXPECT_TRUE(ReadText(ws / ("servers/" + saved.ServerJar)).has_value());
  }
}

}  // namespace
