/*
 * Writes a ServerRecord as key=value lines and reads it back, refusing text without a positive pid
 * and a start time. RecordedServerAlive accepts the recorded pid only when three things match: the
 * boot id, the kernel start time, and a working directory that resolves to the servers directory.
 */
#include "server/server_record.h"

#include <unistd.h>

#include <climits>
#include <cstdlib>

#include "base/fs.h"
#include "base/text.h"
#include "server/server_process.h"

std::string EncodeRecord(const ServerRecord& r) {
  // The link line is written only when link is non-zero, so a record with link 0 decodes back to
  // 0.
  return "pid=" + std::to_string(r.pid) + "\nstart=" + std::to_string(r.start) +
         "\nsupervisor=" + std::to_string(r.supervisor) +
         "\nsupervisorStart=" + std::to_string(r.supervisorStart) + "\nboot=" + r.boot + "\n" +
         (r.link ? "link=" + std::to_string(r.link) + "\n" : "");
}

std::optional<ServerRecord> DecodeRecord(std::string_view text) {
  ServerRecord r;
  bool havePid = false, haveStart = false;
  bool whole = ForEachField(text, [&](std::string_view key, std::string_view value) {
    // boot is kept as raw text, an empty value included. Every other key must carry a non-negative
    // integer, whether the key is known or not.
    if (key == "boot") {
      r.boot = std::string(value);
      return true;
    }
    std::optional<int64_t> v = ParseInt64(value);
    if (!v || *v < 0) return false;
    // When a key repeats, the later value overwrites the earlier one.
    if (key == "pid") r.pid = static_cast<pid_t>(*v), havePid = true;
    if (key == "start") r.start = static_cast<uint64_t>(*v), haveStart = true;
    if (key == "supervisor") r.supervisor = static_cast<pid_t>(*v);
    if (key == "supervisorStart") r.supervisorStart = static_cast<uint64_t>(*v);
    if (key == "link") r.link = *v;
    return true;
  });
  if (!whole || !havePid || !haveStart || r.pid <= 0) return std::nullopt;
  return r;
}

std::optional<ServerRecord> ReadRecord(const RunFiles& files) {
  Result<std::string> text = ReadFile(files.record);
  if (!text.ok()) return std::nullopt;
  return DecodeRecord(*text);
}

bool RecordedServerAlive(const ServerRecord& record, const std::string& serversDir) {
  // BootId() returns "" when unknown, and an empty recorded boot is refused outright, so two
  // unknown boots never match.
  if (record.boot.empty() || record.boot != BootId()) return false;
  std::optional<uint64_t> start = ProcessStartTime(record.pid);
  if (!start || *start != record.start) return false;
  char cwd[PATH_MAX], want[PATH_MAX];
  std::string link = "/proc/" + std::to_string(record.pid) + "/cwd";
  // readlink does not add a terminator; n is the length. realpath resolves serversDir so that the
  // comparison is between canonical paths.
  ssize_t n = ::readlink(link.c_str(), cwd, sizeof cwd - 1);
  if (n <= 0 || ::realpath(serversDir.c_str(), want) == nullptr) return false;
  return std::string_view(cwd, static_cast<size_t>(n)) == want;
}
