#include "server/messages.h"

#include "base/text.h"

std::string EncodeState(std::string_view supervisor, pid_t pid) {
  return std::string(supervisor) + " " + std::to_string(pid);
}

std::optional<StateMessage> DecodeState(std::string_view payload) {
  size_t sp = payload.find(' ');
  if (sp == std::string_view::npos) return std::nullopt;
  std::optional<int64_t> pid = ParseInt64(payload.substr(sp + 1));
  if (!pid) return std::nullopt;
  return StateMessage{std::string(payload.substr(0, sp)), *pid};
}

std::string EncodeAttach(std::string_view supervisor, uint64_t lastSeq) {
  return std::string(supervisor) + " " + std::to_string(lastSeq);
}

AttachMessage DecodeAttach(std::string_view payload) {
  AttachMessage m;
  size_t sp = payload.find(' ');
  if (sp == std::string_view::npos) return m;
  m.supervisor = std::string(payload.substr(0, sp));
  if (std::optional<int64_t> v = ParseInt64(payload.substr(sp + 1)); v && *v > 0)
    m.lastSeq = static_cast<uint64_t>(*v);
  return m;
}
