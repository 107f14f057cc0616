// The table of the Java a game version needs: any version text gives one of
// the four majors it knows.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "java/java_check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  int64_t major = requiredJava(std::string_view(reinterpret_cast<const char*>(data), size));
  if (major != 8 && major != 16 && major != 17 && major != 21) std::abort();
  return 0;
}
