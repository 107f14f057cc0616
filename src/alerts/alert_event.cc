/*
 * Maps each AlertEvent to its command-line id, Chinese label, default choice and advice through
 * the one table kEvents, which every lookup here walks from the top. The id functions read and
 * parse --events lists against it, the default and choosable lists are built from its flags in
 * table order, and AlertText joins a message's fields with the event's label and advice into the
 * text sent to targets. Test can be labelled and sent but is never accepted as an id.
 */
#include "alerts/alert_event.h"

#include "base/clock.h"
#include "base/text.h"

namespace {

struct EventInfo {
  AlertEvent event;
  const char* id;
  const char* label;
  bool byDefault;
  const char* advice;  // what the operator should do; may be empty
};

// The table's order is the order of DefaultAlertEvents, ChoosableAlertEvents and the "known" list
// in parse errors; Test must stay last, since info falls back to the final entry.
const EventInfo kEvents[] = {
    {AlertEvent::Crashed, "crashed", "服务器崩溃", true, "请查看 logs/console.log 找出原因。"},
    {AlertEvent::Recovered, "recovered", "服务器已恢复", true, "服务器已自动重启并正常运行，无需操作。"},
    {AlertEvent::GaveUp, "gave-up", "已放弃自动重启", true,
     "服务器保持关闭，请查看 logs/console.log，修复后运行 hestrel start。"},
    {AlertEvent::Hung, "hung", "服务器无响应", true, "服务器不再回应状态查询，请查看控制台，必要时重启。"},
    {AlertEvent::BackupFailed, "backup-failed", "备份失败", true,
     "请查看 logs/panel.log 中的原因，解决后运行 hestrel backup。"},
    {AlertEvent::TaskFailed, "task-failed", "计划任务失败", true, "请查看 logs/panel.log 中的原因。"},
    {AlertEvent::DiskLow, "disk-low", "磁盘空间不足", true,
     "请清理旧备份或扩充磁盘，以免存档和备份写入失败。"},
    {AlertEvent::Started, "started", "服务器已启动", false, ""},
    {AlertEvent::Stopped, "stopped", "服务器已关闭", false, ""},
    {AlertEvent::BackupOk, "backup-ok", "备份成功", false, ""},
    {AlertEvent::PlayerJoin, "player-join", "玩家加入", false, ""},
    {AlertEvent::PlayerLeave, "player-leave", "玩家离开", false, ""},
    {AlertEvent::OffsiteFailed, "offsite-failed", "异地备份失败", true,
     "本地备份完好；请查看 logs/panel.log 中的原因，解决后运行 hestrel offsite push。"},
    {AlertEvent::Test, "test", "测试消息", false, "收到即表示告警设置正确。"},
};

const EventInfo& info(AlertEvent event) {
  for (const EventInfo& e : kEvents)
    if (e.event == event) return e;
  // An event with no row gets the last row, so it is shown with Test's id, label and advice.
  return kEvents[std::size(kEvents) - 1];
}

}  // namespace

const char* AlertEventId(AlertEvent event) { return info(event).id; }
const char* AlertEventLabel(AlertEvent event) { return info(event).label; }

std::optional<AlertEvent> AlertEventFromId(std::string_view id) {
  for (const EventInfo& e : kEvents)
    if (e.event != AlertEvent::Test && id == e.id) return e.event;
  return std::nullopt;
}

std::vector<AlertEvent> DefaultAlertEvents() {
  std::vector<AlertEvent> out;
  for (const EventInfo& e : kEvents)
    if (e.byDefault) out.push_back(e.event);
  return out;
}

std::vector<AlertEvent> ChoosableAlertEvents() {
  std::vector<AlertEvent> out;
  for (const EventInfo& e : kEvents)
    if (e.event != AlertEvent::Test) out.push_back(e.event);
  return out;
}

Result<std::vector<AlertEvent>> ParseAlertEvents(std::string_view list) {
  std::vector<AlertEvent> out;
  size_t pos = 0;
  for (;;) {
    size_t comma = list.find(',', pos);
    // Each piece between commas is trimmed; an empty piece, as in "crashed,,hung" or after a
    // trailing comma, is skipped rather than rejected.
    std::string_view id =
        TrimSpace(list.substr(pos, comma == std::string_view::npos ? list.npos : comma - pos));
    if (!id.empty()) {
      std::optional<AlertEvent> event = AlertEventFromId(id);
      if (!event) {
        std::string known;
        for (AlertEvent e : ChoosableAlertEvents())
          known += std::string(known.empty() ? "" : ", ") + AlertEventId(e);
        return Status::Error("未知的告警事件 \"" + EscapeControls(id) + "\"，可用: " + known);
      }
      bool seen = false;
      // Duplicates are dropped and the first position kept: "hung, crashed, hung" gives Hung,
      // Crashed.
      for (AlertEvent e : out) seen = seen || e == *event;
      if (!seen) out.push_back(*event);
    }
    if (comma == std::string_view::npos) break;
    pos = comma + 1;
  }
  // Reached by an empty list or one of only commas and spaces.
  if (out.empty()) return Status::Error("--events 至少要列出一个事件");
  return out;
}

std::string AlertText(const AlertMessage& m) {
  const EventInfo& e = info(m.event);
  std::string text = "【" + m.server + "】" + e.label;
  if (!m.subject.empty()) text += "：" + m.subject;
  text += "（" + FormatLocalTime(m.time, "%Y-%m-%d %H:%M:%S") + "）";
  if (!m.details.empty()) text += "\n" + m.details;
  // Events without advice have "" in the table, so the first character tells whether there is any.
  if (*e.advice) text += "\n" + std::string(e.advice);
  // heldBack comes from the repeat rule upstream; zero adds nothing.
  if (m.heldBack > 0) text += "\n（此前另有 " + std::to_string(m.heldBack) + " 条同类提醒未单独发送）";
  return text;
}
