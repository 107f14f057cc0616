/*
 * Holds one long action's state under one mutex: TryBegin claims it and clears the last action's
 * lines, Say appends a line, and Finish releases it and wakes WaitIdle. Each change is broadcast
 * as an "action" message, and Snapshot gives a page that opens later the same state with every
 * line.
 */
#include "web/action_feed.h"

#include <nlohmann/json.hpp>

#include "web/http.h"

using json = nlohmann::json;

bool ActionFeed::TryBegin(const std::string& title) {
  std::lock_guard lock(mu_);
  if (running_) return false;
  running_ = true;
  name_ = title;
  lines_.clear();
  ok_ = false;
  send(lock, "");
  return true;
}

void ActionFeed::Say(const std::string& text) {
  std::lock_guard lock(mu_);
  lines_.push_back(text);
  send(lock, text);
}

void ActionFeed::Finish(bool ok) {
  std::lock_guard lock(mu_);
  running_ = false;
  ok_ = ok;
  send(lock, "");
  done_.notify_all();
}

json ActionFeed::Snapshot() {
  std::lock_guard lock(mu_);
  return json{{"name", name_}, {"running", running_}, {"ok", ok_}, {"lines", lines_}};
}

bool ActionFeed::Running() {
  std::lock_guard lock(mu_);
  return running_;
}

void ActionFeed::WaitIdle() {
  std::unique_lock lock(mu_);
  done_.wait(lock, [&] { return !running_; });
}

// The lock_guard parameter shows the caller holds mu_, so broadcasts go out in the order of the
// changes; a broadcast_ that called back into the feed would lock mu_ a second time.
void ActionFeed::send(const std::lock_guard<std::mutex>&, const std::string& text) {
  broadcast_(
      DumpJson(json{{"t", "action"}, {"name", name_}, {"running", running_}, {"ok", ok_}, {"text", text}}));
}
