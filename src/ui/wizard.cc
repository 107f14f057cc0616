/*
 * Runs the interactive first-time setup in steps: choose a core, choose a version (from a catalog
 * fetched through WizardOps, a typed number, or a jar already on disk), check Java, ask settings,
 * take the EULA, then download or copy the jar and write the server files. WizardOps carries the
 * network and system probes, so RunWizard(config) uses its defaults and callers can pass their
 * own. Every step edits the same Config in memory. It is saved only in the last step, so an exit
 * earlier, including declining the EULA, leaves the saved configuration untouched.
 */
#include "ui/wizard.h"

#include <stdio.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <filesystem>
#include <optional>

#include "base/clock.h"
#include "base/fs.h"
#include "net/download.h"
#include "services/installed_core.h"
#include "world/copy.h"
#include "world/manifest.h"
#include "base/output.h"
#include "base/text.h"
#include "ui/prompt.h"
#include "ui/terminal_reporter.h"
#include "workspace/panel_log.h"
#include "workspace/server_files.h"
#include "world/restore.h"

namespace {

// Any answer other than "2" or "3", empty or invalid included, chooses paper.
void chooseCore(Config& config) {
  Print("\n=== 第 1 步：选择服务端核心 ===\n");
  Print("  1) Paper   （推荐，性能好、插件生态最全）\n");
  Print("  2) 原版 Vanilla（Mojang 官方）\n");
  Print("  3) Fabric  （轻量 Mod）\n");
  Print("请选择 [1-3，默认 1]: ");
  std::string answer = Ask();
  if (answer == "2")
    config.Core = "vanilla";
  else if (answer == "3")
    config.Core = "fabric";
  else
    config.Core = "paper";
}

// The apt line is always shown. The extra hint appears only when aptPackageOffer reports
// NotOffered; for needed = 21 the package checked is "openjdk-21-jre-headless".
void printInstallHints(int64_t needed, const WizardOps& ops) {
  Printf("    Ubuntu/Debian: sudo apt install openjdk-%lld-jre-headless\n", static_cast<long long>(needed));
  // Debian 12, for one, has no package for Java 21: the line above would fail.
  std::string package = Sprintf("openjdk-%lld-jre-headless", static_cast<long long>(needed));
  if (ops.aptPackageOffer(package) == PackageOffer::NotOffered)
    Printf("    本机软件源中没有 %s（用 apt-cache policy %s 确认）：\n"
           "    可用 apt-cache search openjdk 查找能装的版本，或自行安装 Java %lld 后把 config.json 的 javaPath 指向它。\n",
           package.c_str(), package.c_str(), static_cast<long long>(needed));
  Printf("    CentOS/RHEL:   sudo yum install java-%lld-openjdk-headless\n", static_cast<long long>(needed));
}

// Declared ahead because chooseVersion, above its definition, calls it.
void checkLocalJava(Config& config, int64_t needed, const WizardOps& ops);

std::string coreTitle(const std::string& core) {
  // An unrecognised core is shown under its own name.
  return core == "paper" ? "Paper" : core == "vanilla" ? "原版 Vanilla" : core == "fabric" ? "Fabric" : core;
}

// A jar the operator already has: checks that it is complete, shows its
// SHA-256, and settles its core and version (from its name when it says
// them and the operator agrees, otherwise asked). False when it cannot be used.
bool takeLocalJar(Config& config, const std::string& path) {
  if (Status s = CheckJarFile(path); !s.ok()) {
    Print("  无法使用该文件: " + s.message() + "\n");
    return false;
  }
  Result<std::string> sum = HashFile(path);
  if (!sum.ok()) {
    Print("  无法读取该文件: " + sum.message() + "\n");
    return false;
  }
  Print("  文件完整，SHA-256: " + *sum + "\n");
  // An empty core means the file name did not identify the jar; the version is then asked instead.
  InstalledCore named = ParseJarName(BaseName(path));
  if (!named.core.empty()) {
    Print("  按文件名识别为 " + coreTitle(named.core) + " " + named.version + "，对吗? [Y/n]: ");
    // Any answer but n accepts the guess, including the build and installer read from the name.
    if (!EqualFoldAscii(Ask(), "n")) {
      config.Core = named.core;
      config.MCVersion = named.version;
      config.CoreBuild = named.build;
      config.CoreInstaller = named.installer;
      return true;
    }
  } else {
    Print("  无法从文件得知它的核心和版本，请选择：\n");
  }
  Print("  核心: 1) Paper  2) 原版 Vanilla  3) Fabric [默认 1]: ");
  std::string core = Ask();
  config.Core = core == "2" ? "vanilla" : core == "3" ? "fabric" : "paper";
  for (;;) {
    Print("  游戏版本（如 1.21.4）: ");
    std::string version = Ask();
    if (!version.empty() && IsPlainName(version)) {
      config.MCVersion = version;
      break;
    }
    Print("  版本号不能为空、不能含 /，也不能是 . 或 ..，请重新输入。\n");
  }
  // A version typed by hand has no build or installer, so values left from an earlier setup are
  // cleared.
  config.CoreBuild.clear();
  config.CoreInstaller.clear();
  return true;
}

// Copies the operator's jar into servers/ as "<core>-<version>.jar" (their
// file stays where it is), through a temporary file checked again.
Result<CoreJar> installLocalJar(const Config& config, const std::string& path) {
  std::string name = config.Core + "-" + config.MCVersion + ".jar";
  std::string target = JoinPath(config.ServersDir(), name);
  std::error_code ec;
  // When the operator's file already is the target, nothing is copied. If the check itself fails
  // (the target does not exist yet, for one), equivalent returns false and the copy goes ahead.
  if (!std::filesystem::equivalent(path, target, ec)) {
    // Copying to ".part" and renaming means the target name only ever appears for a copy that
    // passed CheckJarFile again.
    std::string part = target + ".part";
    if (Status s = copyFile(path, part); !s.ok()) return s;
    if (Status s = CheckJarFile(part); !s.ok()) {
      (void)::unlink(part.c_str());
      return s;
    }
    if (::rename(part.c_str(), target.c_str()) != 0) return Status::FromErrno("rename", part, errno);
  }
  // The returned file is the bare name, relative to the servers folder.
  return CoreJar{name, config.CoreBuild, config.CoreInstaller};
}

// Step 2. Returns the path of a jar the operator already has, when they
// chose one because the catalog could not be reached (its core and version
// then settled); empty otherwise.
std::string chooseVersion(Config& config, const WizardOps& ops) {
  Print("\n=== 第 2 步：选择游戏版本 ===\n");
  // Only paper has its own catalog; vanilla and fabric both list the vanilla versions.
  bool paper = config.Core == "paper";
  std::vector<CoreVersion> catalog;
  bool fetchFailed = false;
  auto fetch = [&] {
    Print("  正在获取版本列表...");
    Result<std::vector<CoreVersion>> fetched = paper ? ops.listPaperVersions() : ops.listVanillaVersions(config);
    // A failed retry leaves the previous catalog in place; the first failure leaves it empty.
    fetchFailed = !fetched.ok();
    if (fetchFailed) {
      Print("\n  获取版本列表失败: " + fetched.message() + "\n");
      Print("  输入 r 重试，输入 j 使用本机已有的服务端 jar，或手动输入版本号（稍后下载）。\n");
    } else {
      catalog = std::move(*fetched);
    }
  };
  fetch();

  CoreVersion chosen;
  bool explicitChoice = false;
  // Loops until a version ID is chosen; an empty manual answer leaves it empty and asks again.
  while (chosen.ID.empty()) {
    if (fetchFailed) {
      Print("  可手动输入版本号（如 1.21.4）: ");
      std::string answer = Ask();
      if (answer == "r") {
        fetch();
        continue;
      }
      if (answer == "j") {
        Print("  服务端 jar 的路径: ");
        std::string path = Ask();
        if (!path.empty() && takeLocalJar(config, path)) {
          // With no catalog entry to consult, the Java requirement comes from the version alone.
          checkLocalJava(config, requiredJava(config.MCVersion), ops);
          return path;
        }
        // An empty path or an unusable jar goes back to the prompt.
        continue;
      }
      if (!answer.empty() && !IsPlainName(answer)) {
        Print("  版本号不能含 /，也不能是 . 或 ..，请重新输入。\n");
        continue;
      }
      chosen.ID = answer;
      explicitChoice = true;
      continue;
    } else {
      Printf(" 共 %zu 个版本。\n", catalog.size());
      Print("  显示前 10 个版本? [Y/n]: ");
      std::string show = Ask();
      if (EqualFoldAscii(show.empty() ? "y" : show, "y")) {
        for (size_t i = 0; i < catalog.size() && i < 10; i++)
          Printf("    %2zu) %s\n", i + 1, catalog[i].ID.c_str());
      }
      Print("  输入版本号或序号（直接回车=最新稳定版）: ");
    }
    std::string answer = Ask();
    std::optional<int64_t> n = ParseInt64(answer);
    // A number in 1..size picks that entry, so "3" takes catalog[2]. Any other number, like "99"
    // against 40 entries, falls through and is taken as a version name.
    if (n && *n >= 1 && static_cast<uint64_t>(*n) <= catalog.size()) {
      chosen = catalog[static_cast<size_t>(*n - 1)];
      explicitChoice = true;
    } else if (!answer.empty()) {
      // The version becomes part of the jar's file name.
      if (!IsPlainName(answer)) {
        Print("  版本号不能含 /，也不能是 . 或 ..，请重新输入。\n");
        continue;
      }
      chosen = CoreVersion{};
      chosen.ID = answer;
      explicitChoice = true;
    }
    // An empty answer takes the first catalog entry; with an empty catalog the loop asks again.
    if (chosen.ID.empty() && !catalog.empty()) chosen = catalog.front();
  }
  config.MCVersion = chosen.ID;

  // For a default paper choice, the first of the top five catalog entries with a stable build
  // wins. If none has one, the first entry chosen above stays.
  if (paper && !explicitChoice) {
    Print("  检查最新稳定构建...");
    for (size_t i = 0; i < catalog.size() && i < 5; i++) {
      if (ops.paperHasStableBuild(catalog[i].ID)) {
        chosen = catalog[i];
        break;
      }
    }
    config.MCVersion = chosen.ID;
    Print(" 已选 " + config.MCVersion + "\n");
  }
  Print("  已选版本: " + config.MCVersion + "\n");

  // Java requirement: the catalog's JavaMin, else for non-paper cores one read via the version's
  // URL, else derived from the version number.
  int64_t needed = chosen.JavaMin;
  if (needed == 0 && !paper && !chosen.URL.empty()) needed = ops.vanillaJavaMin(&config, chosen.URL);
  if (needed == 0) needed = requiredJava(config.MCVersion);
  checkLocalJava(config, needed, ops);
  return {};
}

void checkLocalJava(Config& config, int64_t needed, const WizardOps& ops) {
  Printf("  该版本需要 Java %lld，正在检测本机 Java...", static_cast<long long>(needed));

  JavaCheck java = ops.checkJava(config.JavaPath, needed);
  // Only when no Java is detected can a custom path be entered; it is stored without being checked
  // again.
  if (!java.status.ok()) {
    Print("\n  未检测到 Java！请先安装：\n");
    printInstallHints(needed, ops);
    Print("  或输入自定义 java 路径（回车跳过）: ");
    std::string path = Ask();
    if (!path.empty()) config.JavaPath = path;
  } else if (java.newEnough) {
    Print(" OK\n");
  } else {
    Printf("\n  本机 Java 版本过低！需要 Java %lld：\n", static_cast<long long>(needed));
    printInstallHints(needed, ops);
    Print("  安装后可修改 config.json 的 javaPath 指向新版本。\n");
  }
}

void askSettings(Config& config) {
  Print("\n=== 第 3 步：基础配置（直接回车使用默认值）===\n");
  // The JVM refuses to start with a heap size it cannot read.
  for (;;) {
    std::string max = askWithDefault("  最大内存 (如 2G)", config.MaxMem);
    if (std::string problem = MemorySizeProblem(max); !problem.empty()) {
      Print("  内存大小" + problem + "，请重新输入。\n");
      continue;
    }
    config.MaxMem = max;
    break;
  }
  for (;;) {
    std::string min = askWithDefault("  初始内存", config.MinMem);
    if (std::string problem = MemorySizeProblem(min); !problem.empty()) {
      Print("  内存大小" + problem + "，请重新输入。\n");
      continue;
    }
    // Both values were just accepted by MemorySizeProblem before being parsed here. A minimum of
    // 4G with a maximum of 2G is refused.
    if (*ParseMemorySize(min) > *ParseMemorySize(config.MaxMem)) {
      Print("  初始内存不能大于最大内存，请重新输入。\n");
      continue;
    }
    config.MinMem = min;
    break;
  }
  config.Port = askInt("  服务端口", config.Port);

  // Only the exact lower-case letters change the setting.
  const char* current = config.OnlineMode ? "y" : "n";
  Printf("  正版校验 online-mode (y=正版/n=离线) [%s]: ", current);
  std::string online = Ask();
  if (online.empty()) online = current;
  // Answers like "Y" or "yes" change nothing.
  if (online == "n")
    config.OnlineMode = false;
  else if (online == "y")
    config.OnlineMode = true;

  config.MaxPlayers = askInt("  最大玩家数", config.MaxPlayers);
  config.Difficulty = askWithDefault("  难度 peaceful/easy/normal/hard", config.Difficulty);
  // The world name is a folder that backup and restore copy and delete.
  for (;;) {
    std::string level = askWithDefault("  世界名称", config.LevelName);
    if (IsPlainName(level)) {
      config.LevelName = level;
      break;
    }
    Print("  世界名称不能含 /，也不能是 . 或 ..，请重新输入。\n");
  }
  config.Motd = askWithDefault("  服务器简介 (MOTD)", config.Motd);

  // The mirror question is asked only for vanilla; the other cores keep their Mirror setting.
  if (config.Core == "vanilla") {
    Print("  使用国内镜像加速下载 (BMCLAPI)? [Y/n]: ");
    config.Mirror = !EqualFoldAscii(Ask(), "n");
  }
}

void askEula(Config& config) {
  Print("\n=== 第 4 步：Minecraft EULA（最终用户许可协议）===\n");
  Print("  你必须同意 Mojang 的 EULA 才能开服。\n");
  Print("  ---- 摘要 ----\n");
  Print("  - 服务器归你所有，但玩家数据遵守 Mojang 政策；\n");
  Print("  - 不得利用服务器销售与 Mojang 知识产权冲突的商品；\n");
  Print("  - 需遵守 Minecraft 的使用规范。\n");
  Print(std::string("  完整协议: ") + kEulaURL + "\n");
  Print("  ---- 摘要结束 ----\n");
  Print("  阅读并同意 EULA 请输入 agree（其他输入将退出）: ");
  // Only the exact word "agree" continues; anything else exits with status 0 before any file is
  // written.
  if (Ask() != "agree") {
    Print("  未同意 EULA，向导退出。未写入任何 eula 文件。\n");
    ExitProgram(0);
  }
  config.EulaAccepted = true;
  // The time of acceptance is stored with the flag.
  config.EulaAcceptedAt = Rfc3339(std::time(nullptr));
}

void saveOrExit(const Config& config) {
  if (Status s = config.Save(); !s.ok()) {
    Print("配置保存失败: " + s.message() + "\n");
    ExitProgram(1);
  }
}

void downloadAndFinish(Config& config, const WizardOps& ops, const std::string& localJar) {
  Print(localJar.empty() ? "\n=== 第 5 步：下载服务端 ===\n" : "\n=== 第 5 步：安装服务端 ===\n");
  // Without a local jar it downloads; with one it copies it into the servers folder under the
  // chosen core and version.
  Result<CoreJar> jar =
      localJar.empty() ? ops.downloadCore(config, config.Core, config.MCVersion) : installLocalJar(config, localJar);
  if (!jar.ok()) {
    Print((localJar.empty() ? "  下载失败: " : "  安装失败: ") + jar.message() + "\n");
    ExitProgram(1);
  }
  config.ServerJar = jar->file;
  config.CoreBuild = jar->build;
  config.CoreInstaller = jar->installer;
  Print("  已保存: " + config.ServerJar + "\n");
  // The EULA and server properties are written before the configuration is saved.
  writeEula(config);
  writeServerProperties(config);
  // The first save keeps Initialized as it was; only the second marks the setup done.
  saveOrExit(config);
  PanelLog(config, "INIT   core=%s ver=%s eula=accepted", config.Core.c_str(), config.MCVersion.c_str());
  config.Initialized = true;
  saveOrExit(config);
  Print("\n全部完成！菜单中按 1 即可启动服务器。\n");
}

}  // namespace

Result<CoreJar> downloadCoreShown(const Config& config, const std::string& core, const std::string& version) {
  // Shows progress and download status on the terminal while fetching.
  TerminalReporter reporter({.progress = true, .download = true});
  return downloadCoreJar(config, core, version, reporter);
}

// Uses the default WizardOps and no local jar.
void RunWizard(Config& config) { RunWizard(config, WizardOps{}); }

void RunWizard(Config& config, const WizardOps& ops, const std::string& localJar) {
  (void)config.EnsureDirs();
  // It writes into the servers folder, which a restore cut short may hold half-swapped.
  TerminalReporter reporter;
  RecoverPendingRestore(config, reporter);
  std::string jar = localJar;
  // With a local jar (from init --jar) steps 1 and 2 are replaced by checking that jar. Java is
  // then judged by the version alone, and an unusable jar exits with status 1.
  if (jar.empty()) {
    chooseCore(config);
    jar = chooseVersion(config, ops);
  } else {
    Print("\n=== 第 1 步：使用本机的服务端 jar ===\n  " + jar + "\n");
    if (!takeLocalJar(config, jar)) ExitProgram(1);
    Print("  已选: " + coreTitle(config.Core) + " " + config.MCVersion + "\n");
    checkLocalJava(config, requiredJava(config.MCVersion), ops);
  }
  askSettings(config);
  askEula(config);
  downloadAndFinish(config, ops, jar);
}
