// The reader of `java -version` output: any output gives a major version or
// 0, never a negative one.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "java/java_check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  int64_t major = parseJavaVersion(std::string_view(reinterpret_cast<const char*>(data), size));
  if (major < 0) std::abort();
  return 0;
}
