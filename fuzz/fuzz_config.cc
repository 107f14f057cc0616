// config.json reader: any bytes decode or fail cleanly, and what decodes
// survives a write and a read unchanged.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "workspace/config.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Result<Config> c = DecodeConfig(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!c.ok()) return 0;
  Result<Config> again = DecodeConfig(EncodeConfig(*c));
  if (!again.ok() || !(*again == *c)) std::abort();
  return 0;
}
