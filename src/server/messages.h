// The payloads of the frames between a run and the supervisor (the frame
// codec is in server/server_link.h): both ends of each are here.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

/// State: "<supervisor id> <server pid, 0 once it has ended>".
struct StateMessage {
  std::string supervisor;
  int64_t pid = 0;
};
std::string EncodeState(std::string_view supervisor, pid_t pid);
/// nullopt unless a number follows the first space.
std::optional<StateMessage> DecodeState(std::string_view payload);

/// Attach: "<supervisor id> <number of the last line received>"; a run that
/// has never been attached sends " 0".
struct AttachMessage {
  std::string supervisor;  // empty when the payload names none
  uint64_t lastSeq = 0;    // 0 unless a number above 0 follows the id
};
std::string EncodeAttach(std::string_view supervisor, uint64_t lastSeq);
/// Never fails: what cannot be read asks for every line.
AttachMessage DecodeAttach(std::string_view payload);
