// The panel's page files, built into the program from src/web/assets.
#pragma once

#include <cstddef>
#include <string_view>

struct WebAsset {
  const char* path;  // "/index.html"
  const char* type;  // the Content-Type
  std::string_view body;
};

extern const WebAsset kWebAssets[];
extern const size_t kWebAssetCount;

/// The asset at the request path ("/" is "/index.html"), or nullptr.
const WebAsset* FindWebAsset(std::string_view path);
