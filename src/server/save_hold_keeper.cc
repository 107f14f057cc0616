#include "server/save_hold_keeper.h"

#include "base/text.h"
#include "server/save_hold.h"

void SaveHoldKeeper::RunStarted() {
  ++run_;
  runEnded_ = false;
}

void SaveHoldKeeper::RunEnded() { runEnded_ = true; }

SaveHoldKeeper::Actions SaveHoldKeeper::Ask(ClientId client, std::string_view waitMs, bool restarting,
                                            Clock::time_point now) {
  auto fail = [&](std::string error) { return Actions{.answer = Answer{client, false, std::move(error)}}; };
  if (holder_) return fail("另一个备份正在进行");
  std::optional<int64_t> ms = ParseInt64(waitMs);
  if (!ms || *ms <= 0) return fail("无效的等待时间");
  if (runEnded_) return fail(restarting ? "服务器正在自动重启，请稍后再试" : "服务器未在运行");
  holder_ = client;
  holdRun_ = run_;
  deadline_ = now + std::chrono::milliseconds(*ms);
  confirmed_ = false;
  watching_ = true;
  seen_ = SaveLine::Other;
  seenLine_.clear();
  sending_ = Sending::SaveOff;
  // The mark outlives the supervisor: a run that finds it after the
  // supervisor's end knows that saving may have been left off.
  return Actions{.writeMark = true, .send = "save-off"};
}

SaveHoldKeeper::Actions SaveHoldKeeper::Sent(const Status& written) {
  Sending was = sending_;
  sending_ = Sending::Nothing;
  switch (was) {
    case Sending::Nothing:
      return {};
    case Sending::SaveOn:
      return saveOnTaken(written.ok());
    case Sending::SaveOff:
      if (written.ok()) {
        savingOff_ = true;
        sending_ = Sending::Flush;
        return Actions{.send = "save-all flush"};
      }
      [[fallthrough]];
    case Sending::Flush: {
      if (written.ok() || !holder_) return {};
      Answer failed{*holder_, false, "无法向服务器发送命令: " + written.message()};
      Actions a = endHold();
      if (a.send)
        afterSaveOn_ = std::move(failed);
      else
        a.answer = std::move(failed);
      return a;
    }
  }
  return {};
}

bool SaveHoldKeeper::SawLine(std::string_view line) {
  if (!watching_) return false;
  SaveLine kind = ClassifySaveLine(line);
  if (kind == SaveLine::Other) return false;
  watching_ = false;
  seen_ = kind;
  seenLine_ = line;
  return true;
}

SaveHoldKeeper::Actions SaveHoldKeeper::Tick(Clock::time_point now) {
  if (!holder_ && savingOff_) return endHold();  // a "save-on" the server did not take
  if (!holder_) return {};
  ClientId client = *holder_;
  if (confirmed_) {
    // The server ended while its holder copies: the copy is void, and the
    // holder hears so at once, whatever it is doing.
    if (!serverGone()) return {};
    Actions a = endHold();
    lost_.insert(client);
    a.answer = Answer{client, false, kSaveHoldLost};
    return a;
  }
  bool gone = serverGone();
  if (!gone && seen_ == SaveLine::Saved) {
    confirmed_ = true;
    return Actions{.answer = Answer{client, true, ""}};
  }
  std::string failure;
  if (gone)
    failure = "服务器在保存时退出了";
  else if (seen_ == SaveLine::Failed)
    failure = "服务器保存失败: " + seenLine_;
  else if (now >= deadline_)
    failure = "等待服务器保存超时";
  else
    return {};
  Actions a = endHold();
  Answer failed{client, false, std::move(failure)};
  if (a.send)
    afterSaveOn_ = std::move(failed);
  else
    a.answer = std::move(failed);
  return a;
}

SaveHoldKeeper::Actions SaveHoldKeeper::Release(ClientId client) {
  // Its hold ended with its server, and it was told so.
  if (lost_.contains(client)) return {};
  if (holder_ != client) return Actions{.drop = client};
  Actions a = endHold();
  if (a.send)
    releaser_ = client;
  else
    a.answer = Answer{client, true, ""};
  return a;
}

SaveHoldKeeper::Actions SaveHoldKeeper::Closed(ClientId client) {
  lost_.erase(client);
  if (holder_ != client) return {};
  return endHold();
}

std::optional<SaveHoldKeeper::Clock::time_point> SaveHoldKeeper::NextTick(Clock::time_point now) const {
  if (savingOff_ && !holder_) return now + kSaveOnRetry;
  if (!holder_ || confirmed_) return std::nullopt;
  return deadline_;
}

// A "save-on" the server does not take now is sent again until it does (the
// mark stays until then). A server that ended took its paused saving with
// it: nothing is sent to the next one.
SaveHoldKeeper::Actions SaveHoldKeeper::endHold() {
  holder_.reset();
  confirmed_ = false;
  watching_ = false;
  if (savingOff_ && !serverGone()) {
    sending_ = Sending::SaveOn;
    return Actions{.send = "save-on"};
  }
  savingOff_ = false;
  return Actions{.removeMark = true};
}

SaveHoldKeeper::Actions SaveHoldKeeper::saveOnTaken(bool taken) {
  Actions a;
  if (taken) {
    savingOff_ = false;
    a.removeMark = true;
  }
  if (releaser_) {
    a.answer =
        taken ? Answer{*releaser_, true, ""} : Answer{*releaser_, false, "无法发送 save-on，稍后自动重试"};
    releaser_.reset();
  } else if (afterSaveOn_) {
    a.answer = std::move(afterSaveOn_);
    afterSaveOn_.reset();
  }
  return a;
}
