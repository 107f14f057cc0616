/*
 * Pushes a backup off site and turns a failed push into an offsite-failed alert; it also formats
 * the summary of a push. PushBackup runs Offsite::Push and asks OffsiteAlert for a notice. Only
 * when there is one does it build Alerts, notify and drain.
 */
#include "ops/offsite.h"

#include <chrono>

#include "alerts/alerts.h"
#include "base/output.h"

std::optional<AlertNotice> OffsiteAlert(const Result<PushResult>& pushed) {
  if (pushed.ok()) return std::nullopt;
  return AlertNotice{.event = AlertEvent::OffsiteFailed, .subject = "", .details = pushed.message()};
}

Result<PushResult> PushBackup(const Config& config, const std::string& name, Reporter& reporter) {
  Offsite offsite(config);
  Result<PushResult> pushed = offsite.Push(name, reporter);
  if (std::optional<AlertNotice> notice = OffsiteAlert(pushed)) {
    Alerts alerts(config);
    alerts.Notify(*notice);
    // Bounded at 15 seconds, so a slow alert target holds the push's caller for no longer than
    // that.
    alerts.Drain(std::chrono::seconds(15));
  }
  return pushed;
}

std::string DescribePush(const PushResult& p) {
  return Sprintf("已发送 %s（快照 %s）: 新文件 %llu 个，改动 %llu 个，未变 %llu 个；读取 %.1f MiB，新增上传 %.1f MiB",
                 p.backup.c_str(), p.snapshot.substr(0, 8).c_str(), static_cast<unsigned long long>(p.filesNew),
                 static_cast<unsigned long long>(p.filesChanged), static_cast<unsigned long long>(p.filesUnmodified),
                 static_cast<double>(p.bytesProcessed) / 1048576.0, static_cast<double>(p.dataAdded) / 1048576.0);
}
