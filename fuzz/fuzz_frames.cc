// Frames as they arrive on the supervisor's socket, and their payloads.
#include <cstddef>
#include <cstdint>
#include <string>

#include "server/messages.h"
#include "server/server_link.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string bytes(reinterpret_cast<const char*>(data), size);
  FrameType type;
  std::string payload;
  bool complete = false;
  while (TakeFrame(&bytes, &type, &payload, &complete) && complete) {
    if (payload.size() > kMaxFramePayload) __builtin_trap();
    uint64_t seq;
    std::string line;
    if (DecodeLinePayload(payload, &seq, &line)) {
      // A decoded line encodes back to the same frame.
      if (EncodeLineFrame(seq, line) != EncodeFrame(FrameType::Line, payload)) __builtin_trap();
    }
    (void)DecodeState(payload);
    (void)DecodeAttach(payload);
  }
  return 0;
}
