// ServerRecord: the process record (run/server.pid) that names the running
// server and its supervisor, so that any run can tell them from a later
// process that reused an id.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "workspace/run_files.h"

/// The identity of a running server and of its supervisor.
struct ServerRecord {
  pid_t pid = 0;
  uint64_t start = 0;  // kernel start time of the server process
  pid_t supervisor = 0;
  uint64_t supervisorStart = 0;
  std::string boot;  // boot id: start times only compare within one boot
  int64_t link = 0;  // the version its supervisor speaks on the socket; 0: one from before versions
};

/// "key=value" lines: pid, start, supervisor, supervisorStart, boot, and link when set.
std::string EncodeRecord(const ServerRecord& record);
/// nullopt unless pid (above 0) and start are there; unknown keys and lines
/// without '=' are passed over, a number that is not one refuses the record.
std::optional<ServerRecord> DecodeRecord(std::string_view text);
/// The record in the run directory, or nullopt when missing or unreadable.
std::optional<ServerRecord> ReadRecord(const RunFiles& files);

/// True when the record's server process is alive and is the same process
/// (same boot, same start time, working in serversDir), not a later one that
/// reused its id.
bool RecordedServerAlive(const ServerRecord& record, const std::string& serversDir);
