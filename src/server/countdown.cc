/*
 * Runs a stop-or-restart countdown on the steady clock. Begin stores one Pending holding the end
 * time and the index of the first mark still to announce. Tick announces the latest mark reached
 * and, at the end, clears the Pending and returns the action. NextTick tells the caller when to
 * call Tick next. Announcements substitute CountdownWords for every "{time}". The rest writes,
 * reads and parses the countdown record, four fields separated by spaces, kept in a file under the
 * run directory.
 */
#include "server/countdown.h"

#include <unistd.h>

#include <iterator>

#include "base/clock.h"
#include "base/fs.h"
#include "base/text.h"

namespace {

// Seconds before the end at which the players are told, longest first.
constexpr int64_t kMarks[] = {600, 300, 60, 30, 10, 5, 4, 3, 2, 1};
// nextMark ranges up to this count; once it gets there, only the end itself remains.
constexpr size_t kMarkCount = std::size(kMarks);

const char* verb(CountdownKind kind) { return kind == CountdownKind::Restart ? "重启" : "关闭"; }

}  // namespace

// Examples: 45 gives "45 秒", 600 gives "10 分钟", 90 gives "1 分 30 秒"; anything under 60, zero or
// negative included, is counted in seconds.
std::string CountdownWords(std::chrono::seconds left) {
  int64_t s = left.count();
  if (s < 60) return std::to_string(s) + " 秒";
  if (s % 60 == 0) return std::to_string(s / 60) + " 分钟";
  return std::to_string(s / 60) + " 分 " + std::to_string(s % 60) + " 秒";
}

Countdown::Countdown(CountdownTexts texts) : texts_(std::move(texts)) {}

std::string Countdown::say(const Pending& p, std::chrono::seconds left) const {
  std::string text = p.kind == CountdownKind::Restart ? texts_.restart : texts_.stop;
  std::string words = CountdownWords(left);
  // Searching again from past the inserted words replaces each placeholder once: "还有 {time}
  // 关服（{time}）" at 300 s becomes "还有 5 分钟 关服（5 分钟）".
  for (size_t at = text.find("{time}"); at != std::string::npos; at = text.find("{time}", at + words.size()))
    text.replace(at, 6, words);
  return "say " + text;
}

Result<Countdown::Actions> Countdown::Begin(CountdownKind kind, std::chrono::seconds length,
                                            Clock::time_point now, std::time_t wallNow) {
  // Checked before the length, so a second Begin is refused with the pending one named even when
  // its own length is out of range.
  if (pending_) return Status::Error("已有一个倒计时：" + Describe());
  if (length.count() < 1 || length.count() > kMaxCountdownSeconds)
    return Status::Error("倒计时须在 1 到 " + std::to_string(kMaxCountdownSeconds) + " 秒之间");
  // The first announcement names the whole length: a mark as long is not repeated.
  size_t next = 0;
  while (next < kMarkCount && kMarks[next] >= length.count()) ++next;
  // The loop above skips every mark at least as long as the length: for 90 s, 600 and 300 are
  // skipped (next = 2, the 60 s mark); for 60 s, next = 3. The wall-clock end is kept apart from
  // the steady end because Describe and the record show wall time.
  pending_ = Pending{kind, now + length, wallNow + static_cast<std::time_t>(length.count()), next};
  return Actions{.say = {say(*pending_, length)}, .act = std::nullopt};
}

Result<Countdown::Actions> Countdown::Cancel() {
  if (!pending_) return Status::Error("没有等待执行的倒计时");
  // Built before the reset because it reads the pending kind.
  std::string line = std::string("say 服务器") + verb(pending_->kind) + "已取消";
  pending_.reset();
  return Actions{.say = {line}, .act = std::nullopt};
}

void Countdown::Clear() { pending_.reset(); }

Countdown::Actions Countdown::Tick(Clock::time_point now) {
  Actions actions;
  if (!pending_) return actions;
  // At or past the end, the action is returned without announcing any marks left, and the reset
  // makes later ticks empty.
  if (now >= pending_->at) {
    actions.act = pending_->kind;
    pending_.reset();
    return actions;
  }
  // Marks passed together (a late tick) are one announcement: the latest.
  std::optional<int64_t> due;
  // Worked case: 60 s begun with nextMark = 3; a tick at 55.5 s passes the 30, 10 and 5 s marks
  // (due at 30, 50 and 55 s) but not the 4 s mark (56 s), so due = 5 and nextMark = 6.
  while (pending_->nextMark < kMarkCount &&
         now >= pending_->at - std::chrono::seconds(kMarks[pending_->nextMark]))
    due = kMarks[pending_->nextMark++];
  // Names the mark's length, not the exact time left, so the tick at 55.5 s still says "5 秒".
  if (due) actions.say.push_back(say(*pending_, std::chrono::seconds(*due)));
  return actions;
}

std::optional<Countdown::Clock::time_point> Countdown::NextTick() const {
  if (!pending_) return std::nullopt;
  // Uses the same instant Tick compares against, so a tick exactly at this point always has
  // something to do.
  if (pending_->nextMark < kMarkCount) return pending_->at - std::chrono::seconds(kMarks[pending_->nextMark]);
  return pending_->at;
}

std::optional<std::pair<CountdownKind, std::time_t>> Countdown::PendingEnd() const {
  if (!pending_) return std::nullopt;
  return std::make_pair(pending_->kind, pending_->wallAt);
}

std::string Countdown::Describe() const {
  if (!pending_) return "";
  return CountdownRecordText({.kind = pending_->kind, .at = pending_->wallAt});
}

namespace {

std::string recordPath(const RunFiles& files) { return JoinPath(files.dir, "countdown"); }

}  // namespace

std::string EncodeCountdownRecord(const CountdownRecord& r) {
  return std::string(r.kind == CountdownKind::Restart ? "restart" : "stop") + " " + std::to_string(r.at) + " " +
         std::to_string(r.supervisor) + " " + std::to_string(r.supervisorStart) + "\n";
}

std::optional<CountdownRecord> DecodeCountdownRecord(std::string_view text) {
  std::vector<std::string_view> fields;
  // Spaces and line feeds both separate fields and empty runs are dropped, so the trailing "\n"
  // adds no fifth field.
  for (size_t at = 0; at < text.size();) {
    size_t end = text.find_first_of(" \n", at);
    if (end == std::string_view::npos) end = text.size();
    if (end > at) fields.push_back(text.substr(at, end - at));
    at = end + 1;
  }
  if (fields.size() != 4 || (fields[0] != "stop" && fields[0] != "restart")) return std::nullopt;
  std::optional<int64_t> at = ParseInt64(fields[1]), pid = ParseInt64(fields[2]), start = ParseInt64(fields[3]);
  // The end time is only parsed; the process id must be positive and the start time not negative.
  if (!at || !pid || *pid <= 0 || !start || *start < 0) return std::nullopt;
  return CountdownRecord{fields[0] == "restart" ? CountdownKind::Restart : CountdownKind::Stop,
                         static_cast<std::time_t>(*at), static_cast<pid_t>(*pid), static_cast<uint64_t>(*start)};
}

Status WriteCountdownRecord(const RunFiles& files, const CountdownRecord& record) {
  return ReplaceFile(recordPath(files), EncodeCountdownRecord(record), 0600);
}

void RemoveCountdownRecord(const RunFiles& files) { ::unlink(recordPath(files).c_str()); }

std::optional<CountdownRecord> ReadCountdownRecord(const RunFiles& files) {
  Result<std::string> text = ReadFile(recordPath(files));
  // Any read failure is reported the same as a damaged file: no record.
  return text.ok() ? DecodeCountdownRecord(*text) : std::nullopt;
}

std::string CountdownRecordText(const CountdownRecord& record) {
  return "将于 " + FormatLocalTime(record.at, "%H:%M:%S") + " " + verb(record.kind);
}
