// The readers of the services' documents: any body decodes into records or
// fails with an error, whichever document it is read as.
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "net/json_fetch.h"
#include "services/catalog.h"
#include "services/core_download.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Result<nlohmann::json> doc =
      parseFirstJsonValue(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!doc.ok()) {
    if (doc.status().message().empty()) std::abort();
    return 0;
  }
  JsonView view(*doc);
  auto check = [](const Status& s) {
    if (!s.ok() && s.message().empty()) std::abort();
  };

  std::vector<ManifestEntry> manifest;
  check(decodeVersionManifest(view, &manifest));
  std::vector<CoreVersion> paper;
  check(decodePaperVersions(view, &paper));
  int64_t major = 0;
  check(decodeRecordJavaMajor(view, &major));
  for (bool full : {false, true}) {
    std::vector<PaperBuild> builds;
    Status s = decodePaperBuilds(view, full, &builds);
    check(s);
    if (s.ok()) {
      const PaperBuild* b = firstStablePaperBuild(builds);
      if (b != nullptr && (b->channel != "STABLE" || b->downloads.at("server:default").url.empty()))
        std::abort();
    }
  }
  std::vector<FabricVersion> fabric;
  Status s = decodeFabricList(view, &fabric);
  check(s);
  std::string stable = firstStable(fabric);
  std::string url;
  DownloadCheck dl;
  check(decodeVanillaServer(view, &url, &dl));
  return 0;
}
