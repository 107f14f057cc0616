/*
 * Fetches the version catalogs and build lists of the cores as JSON through getJSON and decodes
 * them with JsonView into ManifestEntry, CoreVersion and PaperBuild values. Every decoder checks
 * each field through its Status and returns the first error it meets, so a malformed document
 * fails the read instead of giving partial values silently. The Vanilla path reads the manifest,
 * keeps only releases, and asks each version's record for its Java major on demand. The Paper path
 * reads the versions list, which carries its Java minimum, and the builds list, where a version
 * counts as usable only through its first STABLE build with a server:default URL.
 */
#include "services/catalog.h"

#include "net/http_client.h"
#include "net/json_fetch.h"

namespace {

// The URL is always required. The checksum and size are read only when full, and a null "size"
// leaves the default of -1.
Status readPaperDownload(const JsonView& v, bool full, PaperDownload* d) {
  if (Status s = v.object(); !s.ok()) return s;
  if (Status s = v["url"].text(&d->url); !s.ok()) return s;
  if (!full) return {};
  if (Status s = v["checksums"]["sha256"].text(&d->sha256); !s.ok()) return s;
  if (!v["size"].isNull()) {
    if (Status s = v["size"].integer(&d->size); !s.ok()) return s;
  }
  return {};
}

}  // namespace

Status decodeVersionManifest(const JsonView& doc, std::vector<ManifestEntry>* entries) {
  if (Status s = doc.object(); !s.ok()) return s;
  return doc["versions"].forEach([&](const JsonView& v) -> Status {
    ManifestEntry e;
    if (Status s = v.object(); !s.ok()) return s;
    if (Status s = v["id"].text(&e.id); !s.ok()) return s;
    // An entry is appended only after id, type and url have all been read as text.
    if (Status s = v["type"].text(&e.type); !s.ok()) return s;
    if (Status s = v["url"].text(&e.url); !s.ok()) return s;
    entries->push_back(std::move(e));
    return {};
  });
}

Status readVersionManifest(const Config& config, std::vector<ManifestEntry>* entries) {
  // Passes both the primary and the mirror manifest URL and lets getJSON choose between them by
  // the config.
  return getJSON(&config, versionManifestURL(), mirrorManifestURL(),
                 [&](const JsonView& doc) { return decodeVersionManifest(doc, entries); });
}

Result<std::vector<CoreVersion>> listVanillaVersions(const Config& config) {
  std::vector<ManifestEntry> entries;
  if (Status s = readVersionManifest(config, &entries); !s.ok()) return s;
  std::vector<CoreVersion> out;
  for (ManifestEntry& e : entries) {
    // Only "release" entries are kept. The record URL is kept for vanillaJavaMin, and JavaMin
    // stays 0.
    if (e.type != "release") continue;
    out.push_back(CoreVersion{std::move(e.id), std::move(e.url), 0});
  }
  return out;
}

Status decodePaperVersions(const JsonView& doc, std::vector<CoreVersion>* versions) {
  if (Status s = doc.object(); !s.ok()) return s;
  return doc["versions"].forEach([&](const JsonView& v) -> Status {
    CoreVersion c;
    if (Status s = v.object(); !s.ok()) return s;
    // Both nested paths, version.id and version.java.version.minimum, are read as required values;
    // an error from either is returned from the callback before the version is appended.
    if (Status s = v["version"]["id"].text(&c.ID); !s.ok()) return s;
    if (Status s = v["version"]["java"]["version"]["minimum"].integer(&c.JavaMin); !s.ok()) return s;
    versions->push_back(std::move(c));
    return {};
  });
}

Result<std::vector<CoreVersion>> listPaperVersions() {
  std::vector<CoreVersion> out;
  // No config and an empty second URL, so the Paper list is fetched with no mirror choice.
  Status s = getJSON(nullptr, paperVersionsURL(), "",
                     [&](const JsonView& doc) { return decodePaperVersions(doc, &out); });
  if (!s.ok()) return s;
  return out;
}

int64_t vanillaJavaMin(const Config* config, const std::string& url) {
  // An empty URL gives 0 without any fetch, and a failed fetch or decode also gives 0, so 0 means
  // "unknown" to callers.
  if (url.empty()) return 0;
  std::string target = url;
  // With Mirror on, the meta host in the URL is rewritten to the mirror host before fetching.
  if (config != nullptr && config->Mirror) target = mirrorRewrite(target, metaHost(), mirrorHost());
  int64_t major = 0;
  Status s =
      getJSON(config, target, "", [&](const JsonView& doc) { return decodeRecordJavaMajor(doc, &major); });
  return s.ok() ? major : 0;
}

Status decodeRecordJavaMajor(const JsonView& doc, int64_t* major) {
  if (Status s = doc.object(); !s.ok()) return s;
  return doc["javaVersion"]["majorVersion"].integer(major);
}

std::string paperBuildsURL(const std::string& version) {
  return paperProjectBase() + "/versions/" + pathEscape(version) + "/builds";
}

Status decodePaperBuilds(const JsonView& doc, bool full, std::vector<PaperBuild>* builds) {
  // The document itself is the array of builds; the id is read only when full.
  return doc.forEach([&](const JsonView& v) -> Status {
    PaperBuild b;
    if (Status s = v.object(); !s.ok()) return s;
    if (full) {
      if (Status s = v["id"].integer(&b.id); !s.ok()) return s;
    }
    if (Status s = v["channel"].text(&b.channel); !s.ok()) return s;
    // Downloads is an object keyed by the download name, such as "server:default"; assigning into
    // the map makes a later name replace an earlier one.
    Status s = v["downloads"].forEachMember([&](const std::string& name, const JsonView& d) {
      PaperDownload download;
      if (Status s = readPaperDownload(d, full, &download); !s.ok()) return s;
      b.downloads[name] = std::move(download);
      return Status();
    });
    if (!s.ok()) return s;
    builds->push_back(std::move(b));
    return {};
  });
}

Status readPaperBuilds(const std::string& version, bool full, std::vector<PaperBuild>* builds) {
  return getJSON(nullptr, paperBuildsURL(version), "",
                 [&](const JsonView& doc) { return decodePaperBuilds(doc, full, builds); });
}

const PaperBuild* firstStablePaperBuild(const std::vector<PaperBuild>& builds) {
  for (const PaperBuild& b : builds) {
    // The builds are scanned in document order, and a STABLE build without a server:default
    // download or with an empty URL is skipped.
    if (b.channel != "STABLE") continue;
    auto it = b.downloads.find("server:default");
    if (it != b.downloads.end() && !it->second.url.empty()) return &b;
  }
  return nullptr;
}

bool paperHasStableBuild(const std::string& version) {
  std::vector<PaperBuild> builds;
  // The light read (full false) is enough, since only channels and URLs are tested; a failed fetch
  // counts as no stable build.
  if (!readPaperBuilds(version, false, &builds).ok()) return false;
  return firstStablePaperBuild(builds) != nullptr;
}
