#include "server/save_hold.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "base/fs.h"
#include "server/server_link.h"

namespace {

constexpr int kConnectTimeoutMs = 10000;
// The supervisor answers at its own deadline; this is only for one that hangs.
constexpr int kAnswerGraceMs = 30000;

void setReceiveTimeout(int fd, int64_t ms) {
  timeval tv{static_cast<time_t>(ms / 1000), static_cast<suseconds_t>((ms % 1000) * 1000)};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
}

// The answer to the hello, then the one answer to the request (if `sent`).
Status answer(int fd, const RunFiles& files, const Status& sent) {
  FrameReader reader(fd);
  if (Status hello = ReadHello(&reader, files); !hello.ok()) return Status::Error(UnreachableText(hello));
  if (!sent.ok()) return Status::Error(kConsoleUnreachable);
  FrameType type;
  std::string body;
  if (reader.Next(&type, &body) != FrameReader::Outcome::Frame) return Status::Error(kConsoleUnreachable);
  if (type == FrameType::Fail) return Status::Error(body);
  if (type != FrameType::Ok) return Status::Error(kConsoleUnreachable);
  return {};
}

}  // namespace

Status SaveHold::Release() {
  if (!conn_.valid()) return {};
  UniqueFd conn = std::move(conn_);
  if (Status s = SendAll(conn.get(), EncodeFrame(FrameType::Release, "")); !s.ok())
    return Status::Error(kSaveHoldLost);
  setReceiveTimeout(conn.get(), kConnectTimeoutMs);
  FrameReader reader(conn.get());
  FrameType type;
  std::string body;
  // No answer at all: the supervisor has gone, with its server.
  if (reader.Next(&type, &body) != FrameReader::Outcome::Frame) return Status::Error(kSaveHoldLost);
  if (type == FrameType::Fail) return Status::Error(body);
  return {};
}

Status SaveHold::Check() {
  if (!conn_.valid()) return {};
  // Nothing comes on a hold's connection before its Release but the news
  // that the hold is over (or the connection's end).
  pollfd p{conn_.get(), POLLIN, 0};
  if (::poll(&p, 1, 0) <= 0) return {};
  conn_.reset();
  lost_ = true;
  return Status::Error(kSaveHoldLost);
}

Result<SaveHold> HoldSaving(const RunFiles& files, std::chrono::milliseconds wait) {
  Result<UniqueFd> conn = ConnectSupervisor(files, kConnectTimeoutMs);
  if (!conn.ok()) return Status::Error(kConsoleUnreachable);
  Status sent =
      SendAll(conn->get(), EncodeHello() + EncodeFrame(FrameType::SaveHold, std::to_string(wait.count())));
  setReceiveTimeout(conn->get(), wait.count() + kAnswerGraceMs);
  if (Status s = answer(conn->get(), files, sent); !s.ok()) return s;
  return SaveHold(std::move(*conn));
}

std::string CheckSavingLeftOff(const RunFiles& files, const std::string& serversDir) {
  Result<std::string> mark = ReadFile(files.savingOff);
  if (!mark.ok()) return "";
  std::string id = mark->substr(0, mark->find('\n'));
  std::optional<ServerRecord> record = ReadRecord(files);
  if (SupervisorAlive(files)) {
    // The supervisor that paused saving lives: it turns saving back on itself.
    if (record && id == std::to_string(record->supervisor) + "." + std::to_string(record->supervisorStart))
      return "";
    // A later supervisor runs a new server, which saves.
    ::unlink(files.savingOff.c_str());
    return "";
  }
  if (record && RecordedServerAlive(*record, serversDir))
    return "  注意: 上次备份被中断时服务器的后台进程也已退出，服务器的自动保存可能仍处于暂停状态，"
           "请关闭服务器后重新启动（关闭时会完整保存）。\n";
  ::unlink(files.savingOff.c_str());
  return "  上次中断的备份暂停的自动保存已随服务器关闭结束。\n";
}
