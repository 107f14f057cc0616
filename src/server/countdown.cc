#include "server/countdown.h"

#include <iterator>

#include "base/clock.h"

namespace {

// Seconds before the end at which the players are told, longest first.
constexpr int64_t kMarks[] = {600, 300, 60, 30, 10, 5, 4, 3, 2, 1};
constexpr size_t kMarkCount = std::size(kMarks);

const char* verb(CountdownKind kind) { return kind == CountdownKind::Restart ? "重启" : "关闭"; }

}  // namespace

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
  for (size_t at = text.find("{time}"); at != std::string::npos; at = text.find("{time}", at + words.size()))
    text.replace(at, 6, words);
  return "say " + text;
}

Result<Countdown::Actions> Countdown::Begin(CountdownKind kind, std::chrono::seconds length,
                                            Clock::time_point now, std::time_t wallNow) {
  if (pending_) return Status::Error("已有一个倒计时：" + Describe());
  if (length.count() < 1 || length.count() > kMaxCountdownSeconds)
    return Status::Error("倒计时须在 1 到 " + std::to_string(kMaxCountdownSeconds) + " 秒之间");
  // The first announcement names the whole length: a mark as long is not repeated.
  size_t next = 0;
  while (next < kMarkCount && kMarks[next] >= length.count()) ++next;
  pending_ = Pending{kind, now + length, wallNow + static_cast<std::time_t>(length.count()), next};
  return Actions{.say = {say(*pending_, length)}, .act = std::nullopt};
}

Result<Countdown::Actions> Countdown::Cancel() {
  if (!pending_) return Status::Error("没有等待执行的倒计时");
  std::string line = std::string("say 服务器") + verb(pending_->kind) + "已取消";
  pending_.reset();
  return Actions{.say = {line}, .act = std::nullopt};
}

void Countdown::Clear() { pending_.reset(); }

Countdown::Actions Countdown::Tick(Clock::time_point now) {
  Actions actions;
  if (!pending_) return actions;
  if (now >= pending_->at) {
    actions.act = pending_->kind;
    pending_.reset();
    return actions;
  }
  // Marks passed together (a late tick) are one announcement: the latest.
  std::optional<int64_t> due;
  while (pending_->nextMark < kMarkCount &&
         now >= pending_->at - std::chrono::seconds(kMarks[pending_->nextMark]))
    due = kMarks[pending_->nextMark++];
  if (due) actions.say.push_back(say(*pending_, std::chrono::seconds(*due)));
  return actions;
}

std::optional<Countdown::Clock::time_point> Countdown::NextTick() const {
  if (!pending_) return std::nullopt;
  if (pending_->nextMark < kMarkCount) return pending_->at - std::chrono::seconds(kMarks[pending_->nextMark]);
  return pending_->at;
}

std::string Countdown::Describe() const {
  if (!pending_) return "";
  return "将于 " + FormatLocalTime(pending_->wallAt, "%H:%M:%S") + " " + verb(pending_->kind);
}
