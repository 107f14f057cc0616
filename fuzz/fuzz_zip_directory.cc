// The end-record reader of downloaded jars: any bytes, taken as the tail of a
// file of any length, either name a central directory inside that file or
// none, and never read outside the bytes given.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "net/download.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The first eight bytes say how much of the file lies before the tail.
  int64_t before = 0;
  if (size >= 8) {
    uint64_t v;
    std::memcpy(&v, data, 8);
    before = static_cast<int64_t>(v % (int64_t{1} << 40));
    data += 8;
    size -= 8;
  }
  std::string_view tail(reinterpret_cast<const char*>(data), size);
  const int64_t file_size = before + static_cast<int64_t>(size);
  ZipDirectory dir;
  if (findZipDirectory(tail, file_size, &dir)) {
    // The directory lies inside the file, before the end record.
    if (dir.offset < 0 || dir.size < 0 || dir.offset + dir.size > file_size - 22) std::abort();
  }
  return 0;
}
