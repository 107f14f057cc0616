// The action feed: one long action at a time (start, stop, restart, backup,
// restore), its lines and outcome sent to every open page and kept for the
// status of pages yet to come. Safe to use from any thread.
#pragma once

#include <condition_variable>
#include <functional>
#include <mutex>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <vector>

class ActionFeed {
 public:
  /// `broadcast` sends a message to every open page.
  using Broadcast = std::function<void(std::string)>;
  explicit ActionFeed(Broadcast broadcast) : broadcast_(std::move(broadcast)) {}

  /// Begins the action of that title unless one is running.
  bool TryBegin(const std::string& title);
  /// A line of the running action.
  void Say(const std::string& text);
  /// The running action is over.
  void Finish(bool ok);
  /// {"name", "running", "ok", "lines"} of the last action.
  nlohmann::json Snapshot();
  bool Running();
  /// Waits until no action runs.
  void WaitIdle();

 private:
  void send(const std::lock_guard<std::mutex>&, const std::string& text);
  Broadcast broadcast_;
  std::mutex mu_;
  std::condition_variable done_;
  bool running_ = false;
  bool ok_ = false;
  std::string name_;
  std::vector<std::string> lines_;
};
