// Version catalogs of the three cores, and the Java look-ups around them.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "config.h"
#include "status.h"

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
