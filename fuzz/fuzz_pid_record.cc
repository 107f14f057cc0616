// The process record read from run/server.pid.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "server/server_record.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  if (std::optional<ServerRecord> r = DecodeRecord(text)) {
    // What decodes encodes again into a record that decodes the same.
    std::optional<ServerRecord> again = DecodeRecord(EncodeRecord(*r));
    if (r->boot.find('\n') == std::string::npos &&
        (!again || again->pid != r->pid || again->start != r->start || again->supervisor != r->supervisor ||
         again->supervisorStart != r->supervisorStart || again->boot != r->boot))
      __builtin_trap();
  }
  return 0;
}
