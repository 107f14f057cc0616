// The payloads of the frames between a run and the supervisor (the frame
// codec is in server/server_link.h): both ends of each are here.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

/// State: "<supervisor id> <server pid>"; the pid is 0 once the server has
/// ended for good. Between a crash and its restart (or the decision on one)
/// the pid is 0 and " between" follows: the supervisor serves on.
struct StateMessage {
  std::string supervisor;
  int64_t pid = 0;
  bool between = false;
};
std::string EncodeState(std::string_view supervisor, pid_t pid, bool between = false);
/// nullopt unless a number follows the first space.
std::optional<StateMessage> DecodeState(std::string_view payload);

/// Kill: "<server pid> <its kernel start time>", the run a stop's kill is
/// meant for; a later run of the server is never hit. Empty (older runs):
/// whichever run is current.
struct KillMessage {
  pid_t pid = 0;
  uint64_t start = 0;
};
std::string EncodeKill(const KillMessage& run);
/// nullopt for an empty payload or one that names no run.
std::optional<KillMessage> DecodeKill(std::string_view payload);

/// Attach: "<supervisor id> <number of the last line received>"; a run that
/// has never been attached sends " 0".
struct AttachMessage {
  std::string supervisor;  // empty when the payload names none
  uint64_t lastSeq = 0;    // 0 unless a number above 0 follows the id
};
std::string EncodeAttach(std::string_view supervisor, uint64_t lastSeq);
/// Never fails: what cannot be read asks for every line.
AttachMessage DecodeAttach(std::string_view payload);
