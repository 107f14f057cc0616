/*
 * Builds and parses the space-separated text payloads of the state, kill and attach frames, each
 * encoder producing what its decoder reads. Every decoder splits at the first space: the text
 * before it is the supervisor id (state, attach) or the pid (kill), and the rest is read with
 * ParseInt64. State and kill refuse bad input with nullopt, while attach falls back to defaults.
 */
#include "server/messages.h"

#include <climits>

#include "base/text.h"

namespace {
constexpr std::string_view kBetween = " between";
}

// With between set, the suffix follows the pid, so ("123.456", 0, true) gives "123.456 0 between".
std::string EncodeState(std::string_view supervisor, pid_t pid, bool between) {
  return std::string(supervisor) + " " + std::to_string(pid) + (between ? std::string(kBetween) : "");
}

std::optional<StateMessage> DecodeState(std::string_view payload) {
  size_t sp = payload.find(' ');
  if (sp == std::string_view::npos) return std::nullopt;
  std::string_view rest = payload.substr(sp + 1);
  // The suffix is stripped before parsing, so "0 between" reads as pid 0, while other trailing
  // text such as " 2" makes the parse fail.
  bool between = rest.ends_with(kBetween);
  if (between) rest.remove_suffix(kBetween.size());
  std::optional<int64_t> pid = ParseInt64(rest);
  if (!pid) return std::nullopt;
  return StateMessage{std::string(payload.substr(0, sp)), *pid, between};
}

std::string EncodeKill(const KillMessage& run) {
  return std::to_string(run.pid) + " " + std::to_string(run.start);
}

std::optional<KillMessage> DecodeKill(std::string_view payload) {
  size_t sp = payload.find(' ');
  if (sp == std::string_view::npos) return std::nullopt;
  std::optional<int64_t> pid = ParseInt64(payload.substr(0, sp));
  std::optional<int64_t> start = ParseInt64(payload.substr(sp + 1));
  // Both numbers are cast next, so the pid must be positive and fit in int32 and the start must
  // not be negative; "0 5" and "-1 5" are refused.
  if (!pid || !start || *pid <= 0 || *pid > INT32_MAX || *start < 0) return std::nullopt;
  return KillMessage{static_cast<pid_t>(*pid), static_cast<uint64_t>(*start)};
}

std::string EncodeAttach(std::string_view supervisor, uint64_t lastSeq) {
  return std::string(supervisor) + " " + std::to_string(lastSeq);
}

AttachMessage DecodeAttach(std::string_view payload) {
  AttachMessage m;
  size_t sp = payload.find(' ');
  // Without a space, even a bare id such as "123.456" is dropped, leaving an empty supervisor.
  if (sp == std::string_view::npos) return m;
  m.supervisor = std::string(payload.substr(0, sp));
  // The id is kept even when the number is unreadable or not above 0; lastSeq then stays 0.
  if (std::optional<int64_t> v = ParseInt64(payload.substr(sp + 1)); v && *v > 0)
    m.lastSeq = static_cast<uint64_t>(*v);
  return m;
}
