/*
 * Asks the remote catalogs what is newer than the installed server core and turns the findings
 * into text lines. CheckForUpdates reads the installed core from the config and dispatches on its
 * name to paperCheck, fabricCheck or vanillaNewer. Each of these fills one UpdateCheck through its
 * pointer and reports every request as a step; fabricCheck ends by calling vanillaNewer for the
 * game versions. Any failed request returns its status at once, and the partly filled UpdateCheck
 * is dropped. UpdateCheckLines then reads only the filled struct and makes no requests.
 */
#include "ops/update_check.h"

#include <optional>

#include "base/fs.h"
#include "base/output.h"
#include "base/text.h"
#include "net/http_client.h"
#include "net/json_fetch.h"
#include "services/catalog.h"
#include "services/core_download.h"
#include "world/manifest.h"

namespace {

// Paper versions whose builds are looked at for a stable one; more newer
// versions than this are listed as they are.
constexpr size_t kPaperVersionsProbed = 6;
// How many versions a line names before "等 N 个".
constexpr size_t kVersionsShown = 8;

// An unknown core is shown as its own id, and an empty one as 未知核心.
std::string coreName(const std::string& core) {
  if (core == "paper") return "Paper";
  if (core == "vanilla") return "原版";
  if (core == "fabric") return "Fabric";
  return core.empty() ? "未知核心" : core;
}

std::string joinVersions(const std::vector<std::string>& versions) {
  std::string out;
  for (size_t i = 0; i < versions.size() && i < kVersionsShown; ++i) out += (i ? "、" : "") + versions[i];
  // The count is the total, not the remainder: nine versions give eight names and then " 等 9 个".
  // An empty list gives an empty string, so callers test for emptiness first.
  if (versions.size() > kVersionsShown) out += Sprintf(" 等 %zu 个", versions.size());
  return out;
}

// The newer versions of the version manifest: the entries before the
// installed one (the manifest lists the newest first).
Status vanillaNewer(const Config& config, UpdateCheck* check, Reporter& reporter) {
  reporter.Step("获取版本清单...");
  std::vector<ManifestEntry> entries;
  if (Status s = readVersionManifest(config, &entries); !s.ok()) return s;
  std::vector<std::string> releases, previews;
  for (const ManifestEntry& e : entries) {
    // Entries are classed until the installed id is reached, and any type other than release
    // counts as a preview.
    if (e.id == check->installed.version) {
      check->versionListed = true;
      break;
    }
    (e.type == "release" ? releases : previews).push_back(e.id);
  }
  // When the installed version is absent, the collected ids are every entry rather than the newer
  // ones, so they are dropped and versionListed stays false.
  if (check->versionListed) {
    check->newerVersions = std::move(releases);
    check->newerPreviews = std::move(previews);
  }
  return {};
}

Status paperCheck(const Config& config, UpdateCheck* check, Reporter& reporter) {
  const std::string& version = check->installed.version;
  reporter.Step("获取 Paper " + version + " 的构建列表...");
  std::vector<PaperBuild> builds;
  if (Status s = readPaperBuilds(version, true, &builds); !s.ok()) return s;
  const PaperBuild* newest = firstStablePaperBuild(builds);
  // Tried only when no build was recorded. A jar that cannot be hashed, or that matches no build's
  // server:default checksum (compared case-insensitively), leaves the build empty without failing
  // the check.
  if (check->installed.build.empty()) {
    // A jar installed before builds were recorded: its checksum names it.
    if (Result<std::string> sum = HashFile(JoinPath(config.ServersDir(), config.ServerJar)); sum.ok()) {
      for (const PaperBuild& b : builds) {
        auto it = b.downloads.find("server:default");
        if (it != b.downloads.end() && EqualFoldAscii(it->second.sha256, *sum)) {
          check->installed.build = std::to_string(b.id);
          check->buildFromChecksum = true;
          break;
        }
      }
    }
  }
  // Runs after the checksum pass, so a build identified by checksum is compared too. A build that
  // does not parse as an integer makes newerBuild false, and with no stable build newestBuild
  // stays empty.
  if (newest != nullptr) {
    check->newestBuild = std::to_string(newest->id);
    std::optional<int64_t> installed = ParseInt64(check->installed.build);
    check->newerBuild = installed && newest->id > *installed;
  }

  reporter.Step("获取 Paper 版本列表...");
  Result<std::vector<CoreVersion>> versions = listPaperVersions();
  if (!versions.ok()) return versions.status();
  std::vector<std::string> newer;
  for (const CoreVersion& v : *versions) {
    if (v.ID == version) {
      check->versionListed = true;
      break;
    }
    newer.push_back(v.ID);
  }
  // An unlisted version leaves both newer lists empty, while the build fields above stay filled.
  if (!check->versionListed) return {};
  for (size_t i = 0; i < newer.size(); ++i) {
    bool stable = false;
    // Only the first kPaperVersionsProbed newer versions cost a request. With eight newer
    // versions, the seventh and eighth go to newerPreviews without a fetch, as if they had no
    // stable build.
    if (i < kPaperVersionsProbed) {
      reporter.Step("获取 Paper " + newer[i] + " 的构建列表...");
      std::vector<PaperBuild> its;
      if (Status s = readPaperBuilds(newer[i], false, &its); !s.ok()) return s;
      stable = firstStablePaperBuild(its) != nullptr;
    }
    (stable ? check->newerVersions : check->newerPreviews).push_back(newer[i]);
  }
  return {};
}

Status fabricCheck(const Config& config, UpdateCheck* check, Reporter& reporter) {
  reporter.Step("获取 Fabric 加载器列表...");
  std::vector<FabricVersion> loaders, installers;
  Status s = getJSON(nullptr, fabricLoaderListURL(), "",
                     [&](const JsonView& doc) { return decodeFabricList(doc, &loaders); });
  if (!s.ok()) return s;
  reporter.Step("获取 Fabric 安装器列表...");
  s = getJSON(nullptr, fabricInstallerListURL(), "",
              [&](const JsonView& doc) { return decodeFabricList(doc, &installers); });
  if (!s.ok()) return s;
  check->newestBuild = firstStable(loaders);
  check->newestInstaller = firstStable(installers);
  const std::string& installed = check->installed.build;
  // An empty value on either side is never newer; installed 0.16.9 against newest 0.18.6 counts as
  // newer, as the tests expect.
  check->newerBuild =
      !installed.empty() && !check->newestBuild.empty() && CompareDotted(check->newestBuild, installed) > 0;
  // Fabric runs the game versions of the version manifest.
  return vanillaNewer(config, check, reporter);
}

}  // namespace

Result<UpdateCheck> CheckForUpdates(const Config& config, Reporter& reporter) {
  UpdateCheck check;
  check.installed = InstalledCoreOf(config);
  const std::string& core = check.installed.core;
  // Checked before dispatch, so no request goes out when the game version is unknown.
  if (check.installed.version.empty()) return Status::Error("无法得知已安装的游戏版本，请先完成开服向导");
  // Any other core fails here instead of yielding an empty result.
  Status s = core == "paper"     ? paperCheck(config, &check, reporter)
             : core == "fabric"  ? fabricCheck(config, &check, reporter)
             : core == "vanilla" ? vanillaNewer(config, &check, reporter)
                                 : Status::Error("暂不支持检查此核心的更新: " + core);
  if (!s.ok()) return s;
  return check;
}

std::vector<std::string> UpdateCheckLines(const UpdateCheck& check) {
  const InstalledCore& in = check.installed;
  std::vector<std::string> lines;
  std::string installed = "已安装: " + coreName(in.core) + " " + in.version;
  // The annotation depends on the core: paper shows its build and whether the checksum found it,
  // fabric its loader and, when known, its installer.
  if (in.core == "paper")
    installed += in.build.empty() ? "（构建未知）"
                                  : "（构建 " + in.build + (check.buildFromChecksum ? "，按校验值识别）" : "）");
  if (in.core == "fabric")
    installed += in.build.empty() ? "（加载器版本未知）"
                                  : "（加载器 " + in.build +
                                        (in.installer.empty() ? "" : "，安装器 " + in.installer) + "）";
  lines.push_back(installed);

  // For paper the build line always appears, even with no stable build; for fabric it is skipped
  // when no stable loader was found. Because newerBuild is false whenever the installed build is
  // unknown, the middle branch reports that case rather than calling the build current.
  if (in.core == "paper") {
    if (check.newestBuild.empty())
      lines.push_back("该版本暂无稳定构建");
    else
      lines.push_back("同版本最新稳定构建: " + check.newestBuild +
                      (check.newerBuild           ? "（有更新）"
                       : in.build.empty()         ? "（无法与已安装的比较）"
                                                  : "（已是最新）"));
  } else if (in.core == "fabric" && !check.newestBuild.empty()) {
    lines.push_back("最新稳定加载器: " + check.newestBuild +
                    (check.newestInstaller.empty() ? "" : "（安装器 " + check.newestInstaller + "）") +
                    (check.newerBuild         ? "，有更新"
                     : in.build.empty()       ? "，无法与已安装的比较"
                                              : "，已是最新"));
  }

  if (!check.versionListed) {
    lines.push_back("版本目录中没有 " + in.version + "，无法比较游戏版本");
  } else {
    lines.push_back(check.newerVersions.empty() ? "没有更新的正式版本"
                                                : "更新的正式版本: " + joinVersions(check.newerVersions));
    if (!check.newerPreviews.empty())
      lines.push_back("更新的预览版本（快照、预发布、实验构建）: " + joinVersions(check.newerPreviews));
  }
  // The verdict ignores previews: a check that found only newer snapshots still reads 已是最新。
  lines.push_back(check.updateAvailable() ? "有可用的更新。" : "已是最新。");
  return lines;
}
