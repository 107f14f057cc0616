// Version catalogs of the three cores, and the Java look-ups around them.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "base/status.h"
#include "workspace/config.h"

class JsonView;

/// One entry of a version catalog.
struct CoreVersion {
  std::string ID;
  std::string URL;      // per-version record, Vanilla catalog only
  int64_t JavaMin = 0;  // Paper catalog only; 0 when not given
  bool operator==(const CoreVersion&) const = default;
};

/// The release versions of the version manifest, in the manifest's order.
Result<std::vector<CoreVersion>> listVanillaVersions(const Config& config);
/// The versions of the Paper download API, in the order served.
Result<std::vector<CoreVersion>> listPaperVersions();
/// The Java major version of a per-version record; 0 on any failure or empty URL.
int64_t vanillaJavaMin(const Config* config, const std::string& url);
/// Whether a Paper version has a STABLE build with a server download.
bool paperHasStableBuild(const std::string& version);

// The documents of the services, as far as the catalogs and the jar
// acquisition read them.

/// One entry of the version manifest.
struct ManifestEntry {
  std::string id;
  std::string type;
  std::string url;
};

/// Reads the entries of a version manifest document.
Status decodeVersionManifest(const JsonView& doc, std::vector<ManifestEntry>* entries);
/// Reads the versions of a Paper versions document, in the order served.
Status decodePaperVersions(const JsonView& doc, std::vector<CoreVersion>* versions);
/// Reads the Java major version of a per-version record (0 when not given).
Status decodeRecordJavaMajor(const JsonView& doc, int64_t* major);

/// Reads the version manifest (from the mirror host when Mirror is on).
Status readVersionManifest(const Config& config, std::vector<ManifestEntry>* entries);

/// One download of a Paper build.
struct PaperDownload {
  std::string url;
  std::string sha256;  // "checksums" then "sha256"
  int64_t size = -1;   // -1 when not given
};

/// One build of a Paper version.
struct PaperBuild {
  int64_t id = 0;
  std::string channel;
  std::map<std::string, PaperDownload> downloads;
};

/// The builds URL of a Paper version, the version percent-encoded.
std::string paperBuildsURL(const std::string& version);
/// Reads a Paper builds document; `full` also reads each build's "id" and
/// each download's checksum and size.
Status decodePaperBuilds(const JsonView& doc, bool full, std::vector<PaperBuild>* builds);
/// Reads the builds list of a Paper version; `full` also reads each build's
/// "id" and each download's checksum and size, as the jar download needs.
Status readPaperBuilds(const std::string& version, bool full, std::vector<PaperBuild>* builds);
/// The first build on the "STABLE" channel whose "server:default" download has
/// a URL; nullptr when there is none.
const PaperBuild* firstStablePaperBuild(const std::vector<PaperBuild>& builds);
