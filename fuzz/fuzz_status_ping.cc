// The status ping's answer as it comes off the wire: a framed packet with a
// JSON document. Decoding never reads past its input, and a document that
// decodes is read without fault.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "server/status_ping.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  // Every prefix of an answer is a part of it or wrong, never a different answer.
  std::string json, prefixJson;
  Decode whole = DecodeStatusResponse(bytes, &json);
  if (size > 0) {
    Decode prefix = DecodeStatusResponse(bytes.substr(0, size - 1), &prefixJson);
    if (prefix == Decode::Bad && whole != Decode::Bad) std::abort();
    if (prefix == Decode::Done && whole != Decode::Bad && prefixJson != json) std::abort();
  }
  if (whole == Decode::Done) {
    if (json.size() > size) std::abort();
    (void)ParseStatusJson(json);
  }
  // The bytes read as a document themselves.
  (void)ParseStatusJson(bytes);
  int32_t v;
  std::string_view rest = bytes;
  while (ReadVarInt(&rest, &v) == Decode::Done) {
    std::string again;
    AppendVarInt(&again, v);
    if (again.size() > 5) std::abort();
  }
  return 0;
}
