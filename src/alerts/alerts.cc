/*
 * Builds alert options from workspace settings, then for each notice runs the repeat gate under a
 * mutex, reloads the targets and queues one message per interested target. The disk check reads
 * free space under the workspace root with statvfs and turns a shortfall below the MiB setting
 * into a notice.
 */
#include "alerts/alerts.h"

#include <sys/statvfs.h>

#include <cerrno>

#include "base/fs.h"
#include "workspace/panel_log.h"

std::string AlertServerName(const Config& config) {
  // An empty setting gives the cleaned root's last element: "/srv/mc/" becomes "mc".
  return config.ServerName.empty() ? BaseName(CleanPath(RootDir())) : config.ServerName;
}

namespace {

Alerts::Options workspaceOptions(const Config& config) {
  Alerts::Options o;
  o.server = AlertServerName(config);
  o.repeat = std::chrono::minutes(config.AlertRepeatMinutes);
  o.sender.log = [config](const std::string& line) { PanelLog(config, "%s", line.c_str()); };
  return o;
}

}  // namespace

Alerts::Alerts(const Config& config) : Alerts(workspaceOptions(config)) {}

// gate_ and sender_ read options_, not the moved-from options; options_ is declared before them,
// so it is already set.
Alerts::Alerts(Options options)
    : options_(std::move(options)), gate_(options_.repeat), sender_(options_.sender) {}

void Alerts::Notify(const AlertNotice& notice) {
  int64_t held = 0;
  std::optional<AlertNotice> passed;
  {
    // Only the gate check holds the lock; reading targets and queueing run outside it.
    std::lock_guard<std::mutex> lock(mu_);
    passed = gate_.OnNotice(notice, options_.steady(), &held);
  }
  if (!passed) return;
  Result<std::vector<AlertTarget>> targets = options_.targets();
  if (!targets.ok()) {
    if (options_.sender.log)
      options_.sender.log(std::string("ALERT ") + AlertEventId(notice.event) + " 未发送：" +
                          targets.message());
    return;
  }
  AlertMessage message{.event = passed->event,
                       .server = options_.server,
                       .time = std::chrono::system_clock::to_time_t(options_.sender.clock()),
                       .subject = passed->subject,
                       .details = passed->details,
                       .heldBack = held};
  for (const AlertTarget& target : *targets)
    if (target.Wants(message.event)) sender_.Enqueue(target, message);
}

Result<uint64_t> FreeBytes(const std::string& path) {
  struct statvfs st;
  if (::statvfs(path.c_str(), &st) != 0) return Status::FromErrno("statvfs", path, errno);
  // Blocks free to unprivileged users times the fragment size, e.g. 1000 × 4096 = 4,096,000 bytes.
  return static_cast<uint64_t>(st.f_bavail) * st.f_frsize;
}

std::optional<AlertNotice> DiskLowNotice(uint64_t freeBytes, int64_t thresholdMiB) {
  if (thresholdMiB <= 0) return std::nullopt;
  // MiB to bytes by shifting 20 bits: 500 gives 524,288,000; the message's freeBytes >> 20 rounds
  // down.
  uint64_t threshold = static_cast<uint64_t>(thresholdMiB) << 20;
  if (freeBytes >= threshold) return std::nullopt;
  return AlertNotice{.event = AlertEvent::DiskLow,
                     .subject = "",
                     .details = "工作目录所在磁盘仅剩 " + std::to_string(freeBytes >> 20) +
                                " MiB，低于设定的 " + std::to_string(thresholdMiB) + " MiB。"};
}

std::optional<AlertNotice> CheckWorkspaceDisk(const Config& config) {
  if (config.AlertDiskFreeMiB <= 0) return std::nullopt;
  Result<uint64_t> free = FreeBytes(RootDir());
  if (!free.ok()) return std::nullopt;
  return DiskLowNotice(*free, config.AlertDiskFreeMiB);
}
