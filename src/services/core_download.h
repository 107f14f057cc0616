// Server jar acquisition for Paper, Vanilla and Fabric.
#pragma once

#include <string>
#include <vector>

#include "base/reporter.h"
#include "base/status.h"
#include "net/download.h"
#include "workspace/config.h"

class JsonView;

/// A jar fetched into the servers directory, and which build it is.
struct CoreJar {
  std::string file;       ///< "<core>-<version>.jar"
  std::string build;      ///< Paper's build number, Fabric's loader version; empty for Vanilla
  std::string installer;  ///< Fabric's installer version
};

/// Downloads the jar of the core and version into the servers directory and
/// returns its file name ("<core>-<version>.jar"). The download's step
/// ("下载 Paper 1.21.4 ...") and progress go to `reporter`.
Result<std::string> downloadCore(const Config& config, const std::string& core, const std::string& version,
                                 Reporter& reporter = QuietReporter());
/// The same, also saying which build was fetched.
Result<CoreJar> downloadCoreJar(const Config& config, const std::string& core, const std::string& version,
                                Reporter& reporter = QuietReporter());

/// The Vanilla jar: the version's manifest entry, its per-version record and
/// the server download named there, checked against the record's SHA-1 and
/// size. With Mirror on, all three requests go to the mirror host.
Result<CoreJar> downloadVanilla(const Config& config, const std::string& version,
                                Reporter& reporter = QuietReporter());
/// The Paper jar of the version's first stable build, checked against its SHA-256.
Result<CoreJar> downloadPaper(const Config& config, const std::string& version, Reporter& reporter = QuietReporter());
/// The Fabric server jar for the version with the first stable loader and
/// installer. The Fabric service publishes no checksum for it; like every
/// core's jar, it must be a complete zip archive.
Result<CoreJar> downloadFabric(const Config& config, const std::string& version, Reporter& reporter = QuietReporter());

/// Where one build of a core's jar comes from, found in the catalogs before
/// anything is downloaded.
struct CoreSource {
  std::string core;
  std::string version;
  std::string build;      ///< Paper's build number, Fabric's loader version; empty for Vanilla
  std::string installer;  ///< Fabric's installer version
  std::string url;
  DownloadCheck check;
  /// The name the services give the jar ("paper-1.21.4-232.jar",
  /// "fabric-server-mc.1.21.4-loader.0.18.6-launcher.1.0.1.jar",
  /// "vanilla-1.21.4.jar"), which ParseJarName reads back.
  std::string FileName() const;
};

/// Finds a build of the core and version in its catalog: Paper's build
/// `build` (empty: the newest stable one), checked against its SHA-256;
/// Fabric's loader `build` (empty: the newest stable one) with the newest
/// stable installer; Vanilla's server download of the version (a build is
/// refused). Each request is a step on `reporter`.
Result<CoreSource> findCoreSource(const Config& config, const std::string& core, const std::string& version,
                                  const std::string& build, Reporter& reporter = QuietReporter());
/// Downloads the source's jar to `path` (downloadFile: verified, never
/// half-written over an existing file).
Status fetchCoreSource(const CoreSource& source, const std::string& path, Reporter& reporter = QuietReporter());

/// One entry of a Fabric installer or loader list.
struct FabricVersion {
  std::string version;
  bool stable = false;
};

/// Reads a Fabric installer or loader list document.
Status decodeFabricList(const JsonView& doc, std::vector<FabricVersion>* out);
/// The version of the first stable entry; empty when there is none.
std::string firstStable(const std::vector<FabricVersion>& list);
/// Reads the server download of a Vanilla per-version record: its URL and
/// SHA-1 (empty when absent) and its size (unchanged when absent).
Status decodeVanillaServer(const JsonView& doc, std::string* url, DownloadCheck* check);
