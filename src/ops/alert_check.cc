/*
 * Presents alert targets with their secrets masked and sends a one-off test alert. Both load the
 * targets fresh from storage on every call, so an edit shows up at once. The test send delivers
 * synchronously with a 5 s limit and records the outcome in the panel log before returning it.
 */
#include "ops/alert_check.h"

#include <chrono>

#include "alerts/alert_format.h"
#include "alerts/alert_sender.h"
#include "alerts/alerts.h"
#include "base/text.h"
#include "workspace/panel_log.h"

AlertTargetView ViewAlertTarget(const AlertTarget& t) {
  // The secret and token are masked only when set, so an empty one stays "" instead of a mask of
  // nothing. The URL is always masked.
  AlertTargetView v{.name = t.name,
                    .type = AlertTypeName(t.type),
                    .url = MaskUrl(t.url),
                    .secret = t.secret.empty() ? "" : MaskSecret(t.secret),
                    .group = t.group,
                    .token = t.token.empty() ? "" : MaskSecret(t.token)};
  for (AlertEvent e : t.events) {
    v.events.push_back(AlertEventId(e));
    v.eventLabels.push_back(AlertEventLabel(e));
  }
  return v;
}

Result<std::vector<AlertTargetView>> AlertTargetViews() {
  Result<std::vector<AlertTarget>> targets = LoadAlertTargets();
  if (!targets.ok()) return targets.status();
  std::vector<AlertTargetView> views;
  for (const AlertTarget& t : *targets) views.push_back(ViewAlertTarget(t));
  return views;
}

Result<AlertTestOutcome> SendTestAlert(const Config& config, const std::string& name) {
  Result<std::vector<AlertTarget>> targets = LoadAlertTargets();
  if (!targets.ok()) return targets.status();
  const AlertTarget* target = nullptr;
  for (const AlertTarget& t : *targets)
    if (t.name == name) target = &t;
  if (target == nullptr)
    return Status::Error("没有名为 \"" + EscapeControls(name) + "\" 的告警（hestrel alert list 列出全部）");
  auto now = std::chrono::system_clock::now();
  AlertMessage message{.event = AlertEvent::Test,
                       .server = AlertServerName(config),
                       .time = std::chrono::system_clock::to_time_t(now)};
  // One time point serves both the message's time and the delivery call, so the two agree.
  AlertDelivery d = DeliverAlert(*target, message, now, std::chrono::seconds(5));
  PanelLog(config, "%s", AlertLogLine(*target, AlertEvent::Test, d.status).c_str());
  AlertTestOutcome out{.sent = d.status};
  // An HTTP status of 0 means no answer came, and answer stays "". Any answer is trimmed, escaped
  // and cut to 500 characters.
  if (d.httpStatus != 0)
    out.answer = "接收方应答: HTTP " + std::to_string(d.httpStatus) + " " +
                 CutText(EscapeControls(TrimSpace(d.answer)), 500);
  return out;
}
