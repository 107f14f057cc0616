/*
 * Fetches server jars for Paper, Vanilla and Fabric into the servers directory, or finds where a
 * given build would come from without downloading it. Each path first refuses a version that is
 * not a plain name. It then reads the core's catalog: Vanilla's version manifest and per-version
 * record, Paper's build list, or Fabric's installer and loader lists. The chosen download goes to
 * downloadFile with a DownloadCheck that carries the published SHA-1 or SHA-256 when there is one
 * and always requires a complete zip. findCoreSource records the same choices in a CoreSource, and
 * fetchCoreSource later downloads it to a path the caller picks.
 */
#include "services/core_download.h"

#include <algorithm>
#include <map>
#include <vector>

#include "base/fs.h"
#include "base/output.h"
#include "net/download.h"
#include "net/http_client.h"
#include "net/json_fetch.h"
#include "services/catalog.h"

namespace {

// The game version becomes part of the jar's file name, so it must be one
// plain name that stays inside the servers directory.
Status checkVersion(const std::string& version) {
  // Every entry point runs this before any request, so a bad version fails with nothing fetched
  // and no servers directory made.
  if (IsPlainName(version)) return {};
  std::string shown;
  // NUL bytes are shown as \0 so the message stays printable: "1.21", NUL, "x" appears as 1.21\0x.
  for (char c : version) shown += c == '\0' ? std::string("\\0") : std::string(1, c);
  return Status::Error("无效的版本号: \"" + shown + "\"");
}

Status readFabricList(const std::string& url, std::vector<FabricVersion>* out) {
  // getJSON gets a null config here, so the Fabric lists never go through the mirror, whatever the
  // configuration.
  return getJSON(nullptr, url, "", [&](const JsonView& doc) { return decodeFabricList(doc, out); });
}

}  // namespace

Status decodeFabricList(const JsonView& doc, std::vector<FabricVersion>* out) {
  // Each element must be an object with a string version and a boolean stable. The first element
  // that fails stops the walk with its status, and the entries before it are already appended to
  // out.
  return doc.forEach([&](const JsonView& v) -> Status {
    FabricVersion f;
    if (Status s = v.object(); !s.ok()) return s;
    if (Status s = v["version"].text(&f.version); !s.ok()) return s;
    if (Status s = v["stable"].boolean(&f.stable); !s.ok()) return s;
    out->push_back(std::move(f));
    return {};
  });
}

// The first stable entry wins even when its version is empty. Callers treat an empty result as
// missing metadata.
std::string firstStable(const std::vector<FabricVersion>& list) {
  for (const FabricVersion& f : list)
    if (f.stable) return f.version;
  return {};
}

// Only downloads.server is read. A record without size leaves check->size as it was, and a size of
// the wrong type fails the decode.
Status decodeVanillaServer(const JsonView& doc, std::string* url, DownloadCheck* check) {
  if (Status s = doc.object(); !s.ok()) return s;
  JsonView server = doc["downloads"]["server"];
  if (Status s = server["url"].text(url); !s.ok()) return s;
  if (Status s = server["sha1"].text(&check->hex); !s.ok()) return s;
  if (!server["size"].isNull()) return server["size"].integer(&check->size);
  return {};
}

Result<std::string> downloadCore(const Config& config, const std::string& core, const std::string& version,
                                 Reporter& reporter) {
  // Thin wrapper that drops the build and installer from the result.
  Result<CoreJar> jar = downloadCoreJar(config, core, version, reporter);
  if (!jar.ok()) return jar.status();
  return jar->file;
}

Result<CoreJar> downloadCoreJar(const Config& config, const std::string& core, const std::string& version,
                                Reporter& reporter) {
  // Core names must match exactly, so "Paper" or "" gets the unsupported-core error before the
  // version is checked or anything is requested.
  if (core == "paper") return downloadPaper(config, version, reporter);
  if (core == "vanilla") return downloadVanilla(config, version, reporter);
  if (core == "fabric") return downloadFabric(config, version, reporter);
  return Status::Error("暂不支持的核心: " + core);
}

Result<CoreJar> downloadVanilla(const Config& config, const std::string& version, Reporter& reporter) {
  if (Status s = checkVersion(version); !s.ok()) return s;
  std::vector<ManifestEntry> entries;
  if (Status s = readVersionManifest(config, &entries); !s.ok()) return s;
  std::string record_url;
  // Only release entries count. For a release, then a snapshot, then a second release, all with id
  // 1.21.4, the second release's URL is used.
  for (const ManifestEntry& e : entries)
    if (e.id == version && e.type == "release") record_url = e.url;  // the last match decides
  // A matching release entry without url also ends here, reported as an unknown version.
  if (record_url.empty()) return Status::Error("未找到版本 " + version);
  // The record lives on the metadata host and the jar on the data host, so each URL is rewritten
  // from its own host to the mirror host.
  if (config.Mirror) record_url = mirrorRewrite(record_url, metaHost(), mirrorHost());

  std::string jar_url;
  DownloadCheck check;
  // The hash type is set here because decodeVanillaServer only fills the hex value and size.
  check.hash = DownloadCheck::Hash::Sha1;
  check.zip = true;
  Status s = getJSON(&config, record_url, "",
                     [&](const JsonView& doc) { return decodeVanillaServer(doc, &jar_url, &check); });
  if (!s.ok()) return s;
  // A record without SHA-1 stops before the jar is requested.
  if (check.hex.empty())
    return Status::Error("版本 " + version + " 的元数据没有给出 SHA-1 校验值，已停止下载");
  if (config.Mirror) jar_url = mirrorRewrite(jar_url, dataHost(), mirrorHost());

  // The destination is servers/vanilla-<version>.jar, one fixed name per version.
  std::string name = "vanilla-" + version + ".jar";
  reporter.Step("下载原版核心 " + version + " ...");
  if (Status s = downloadFile(jar_url, JoinPath(config.ServersDir(), name), check, reporter); !s.ok()) return s;
  return CoreJar{name, "", ""};
}

Result<CoreJar> downloadPaper(const Config& config, const std::string& version, Reporter& reporter) {
  if (Status s = checkVersion(version); !s.ok()) return s;
  std::vector<PaperBuild> builds;
  if (Status s = readPaperBuilds(version, true, &builds); !s.ok()) return s;
  const PaperBuild* build = firstStablePaperBuild(builds);
  if (build == nullptr) return Status::Error("版本 " + version + " 暂无稳定构建");
  // The build's "server:default" download is the one fetched. A missing SHA-256 stops before any
  // jar request.
  const PaperDownload& jar = build->downloads.at("server:default");
  if (jar.sha256.empty())
    return Status::Error("版本 " + version + " 的元数据没有给出 SHA-256 校验值，已停止下载");
  DownloadCheck check;
  check.hash = DownloadCheck::Hash::Sha256;
  check.hex = jar.sha256;
  // The published size is checked too, alongside the SHA-256.
  check.size = jar.size;
  check.zip = true;

  std::string name = "paper-" + version + ".jar";
  reporter.Step("下载 Paper " + version + " ...");
  if (Status s = downloadFile(jar.url, JoinPath(config.ServersDir(), name), check, reporter); !s.ok()) return s;
  // The build number is returned as decimal text: build 231 gives "231".
  return CoreJar{name, std::to_string(build->id), ""};
}

Result<CoreJar> downloadFabric(const Config& config, const std::string& version, Reporter& reporter) {
  if (Status s = checkVersion(version); !s.ok()) return s;
  std::vector<FabricVersion> installers, loaders;
  // Both lists are read before either is examined, so a list without a stable entry still costs
  // both requests. A failed installer read returns before the loader list is requested.
  if (Status s = readFabricList(fabricInstallerListURL(), &installers); !s.ok()) return s;
  if (Status s = readFabricList(fabricLoaderListURL(), &loaders); !s.ok()) return s;
  std::string installer = firstStable(installers);
  std::string loader = firstStable(loaders);
  if (installer.empty() || loader.empty()) return Status::Error("获取 Fabric 元数据失败");

  // Each segment is escaped on its own: "1.14 Pre-Release 1" and "0.10.6+build.214" become
  // 1.14%20Pre-Release%201 and 0.10.6%2Bbuild.214. The game version is not looked up in any Fabric
  // list, so an unknown one fails only at the jar download.
  std::string jar_url = fabricMetaBase() + "/versions/loader/" + pathEscape(version) + "/" +
                        pathEscape(loader) + "/" + pathEscape(installer) + "/server/jar";
  std::string name = "fabric-" + version + ".jar";
  reporter.Step("下载 Fabric " + version + " ...");
  // No checksum is published for it: at least the jar must be complete.
  DownloadCheck check;
  check.zip = true;
  if (Status s = downloadFile(jar_url, JoinPath(config.ServersDir(), name), check, reporter); !s.ok()) return s;
  return CoreJar{name, loader, installer};
}

std::string CoreSource::FileName() const {
  if (core == "paper") return "paper-" + version + "-" + build + ".jar";
  if (core == "fabric") return "fabric-server-mc." + version + "-loader." + build + "-launcher." + installer + ".jar";
  // Any other core, Vanilla included, is named <core>-<version>.jar without a build.
  return core + "-" + version + ".jar";
}

Result<CoreSource> findCoreSource(const Config& config, const std::string& core, const std::string& version,
                                  const std::string& build, Reporter& reporter) {
  if (Status s = checkVersion(version); !s.ok()) return s;
  // An empty build means choose one. A non-empty build must be a plain name, since it becomes part
  // of FileName().
  if (!build.empty() && !IsPlainName(build)) return Status::Error("无效的构建: " + build);
  CoreSource source{.core = core, .version = version};
  // Set before branching, so every core's jar must be a complete zip. Fabric gets no hash on top
  // of this.
  source.check.zip = true;
  if (core == "paper") {
    reporter.Step("获取 Paper " + version + " 的构建列表...");
    std::vector<PaperBuild> builds;
    if (Status s = readPaperBuilds(version, true, &builds); !s.ok()) return s;
    const PaperBuild* chosen = nullptr;
    if (build.empty()) {
      chosen = firstStablePaperBuild(builds);
      if (chosen == nullptr) return Status::Error("版本 " + version + " 暂无稳定构建");
    } else {
      // A requested build matches on the decimal text of its id and must offer "server:default".
      // So "0231" never matches build 231, and with repeated ids the last one wins.
      for (const PaperBuild& b : builds)
        if (std::to_string(b.id) == build && b.downloads.contains("server:default")) chosen = &b;
      if (chosen == nullptr) return Status::Error("版本 " + version + " 没有构建 " + build);
    }
    const PaperDownload& jar = chosen->downloads.at("server:default");
    if (jar.sha256.empty())
      return Status::Error("版本 " + version + " 的元数据没有给出 SHA-256 校验值，已停止下载");
    source.build = std::to_string(chosen->id);
    source.url = jar.url;
    source.check.hash = DownloadCheck::Hash::Sha256;
    source.check.hex = jar.sha256;
    source.check.size = jar.size;
    return source;
  }
  if (core == "vanilla") {
    if (!build.empty()) return Status::Error("原版没有构建号");
    reporter.Step("获取版本清单...");
    std::vector<ManifestEntry> entries;
    if (Status s = readVersionManifest(config, &entries); !s.ok()) return s;
    std::string record_url;
    for (const ManifestEntry& e : entries)
      if (e.id == version) record_url = e.url;
    if (record_url.empty()) return Status::Error("未找到版本 " + version);
    if (config.Mirror) record_url = mirrorRewrite(record_url, metaHost(), mirrorHost());
    // Set before decoding because decodeVanillaServer fills only the hex value and size.
    source.check.hash = DownloadCheck::Hash::Sha1;
    Status s = getJSON(&config, record_url, "",
                       [&](const JsonView& doc) { return decodeVanillaServer(doc, &source.url, &source.check); });
    if (!s.ok()) return s;
    if (source.check.hex.empty())
      return Status::Error("版本 " + version + " 的元数据没有给出 SHA-1 校验值，已停止下载");
    if (config.Mirror) source.url = mirrorRewrite(source.url, dataHost(), mirrorHost());
    return source;
  }
  if (core == "fabric") {
    reporter.Step("获取 Fabric 加载器列表...");
    std::vector<FabricVersion> installers, loaders;
    if (Status s = readFabricList(fabricInstallerListURL(), &installers); !s.ok()) return s;
    if (Status s = readFabricList(fabricLoaderListURL(), &loaders); !s.ok()) return s;
    // The installer is always the first stable one. A requested loader only has to appear in the
    // list, stable or not.
    source.installer = firstStable(installers);
    source.build = build.empty() ? firstStable(loaders) : build;
    if (!build.empty() && std::none_of(loaders.begin(), loaders.end(),
                                       [&](const FabricVersion& f) { return f.version == build; }))
      return Status::Error("没有 Fabric 加载器 " + build);
    // This also catches a first stable loader or installer whose version is empty.
    if (source.installer.empty() || source.build.empty()) return Status::Error("获取 Fabric 元数据失败");
    source.url = fabricMetaBase() + "/versions/loader/" + pathEscape(version) + "/" + pathEscape(source.build) +
                 "/" + pathEscape(source.installer) + "/server/jar";
    return source;
  }
  return Status::Error("暂不支持的核心: " + core);
}

Status fetchCoreSource(const CoreSource& source, const std::string& path, Reporter& reporter) {
  // Display names for the step line. An unknown core is shown by its own name, and the build is
  // added in brackets only when set, as for Paper 1.21.4 build 232.
  static const std::map<std::string, std::string> kNames = {
      {"paper", "Paper"}, {"vanilla", "原版核心"}, {"fabric", "Fabric"}};
  auto it = kNames.find(source.core);
  reporter.Step("下载 " + (it == kNames.end() ? source.core : it->second) + " " + source.version +
                (source.build.empty() ? "" : "（构建 " + source.build + "）") + " ...");
  return downloadFile(source.url, path, source.check, reporter);
}
