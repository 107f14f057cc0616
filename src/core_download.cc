#include "core_download.h"

// Placeholder until the download code lands.
Result<std::string> downloadCore(const Config&, const std::string& core, const std::string&) {
  return Status::Error("暂不支持的核心: " + core);
}
