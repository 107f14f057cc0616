// Alert sender: delivers messages to their receivers on threads of its own,
// so that no caller (a restart, a backup, a stop) ever waits for a receiver.
// Each target has its own lane: its messages go in order, and a receiver
// that hangs holds back only its own.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "alerts/alert_event.h"
#include "alerts/alert_targets.h"
#include "base/status.h"

/// How one delivery went.
struct AlertDelivery {
  Status status;       // success when the receiver took the message
  bool retry = false;  // worth another try
  long httpStatus = 0;
  std::string answer;  // the start of the receiver's answer
};

/// Sends one message now and waits for the answer (at most `timeLimit` for
/// connecting and the whole exchange); `now` signs it.
AlertDelivery DeliverAlert(const AlertTarget& target, const AlertMessage& message,
                           std::chrono::system_clock::time_point now, std::chrono::milliseconds timeLimit);

/// The panel-log line of a delivery: "ALERT <name> <event> 已发送" or
/// "ALERT <name> <event> 失败：<reason>".
std::string AlertLogLine(const AlertTarget& target, AlertEvent event, const Status& outcome);

class AlertSender {
 public:
  struct Options {
    size_t capacity = 32;                       // messages waiting per target; beyond it the oldest is dropped
    std::chrono::milliseconds timeLimit{5000};  // per try
    int attempts = 3;                           // tries per message
    std::chrono::milliseconds backoff{2000};    // pause after the first failed try, doubled after each
    std::function<std::chrono::system_clock::time_point()> clock = [] {
      return std::chrono::system_clock::now();
    };
    std::function<void(const std::string&)> log;  // writes one panel-log line
  };

  explicit AlertSender(Options options);
  /// Ends the worker: a try under way finishes within its time limit, a
  /// pause is cut short, and every message not delivered gets its failure line.
  ~AlertSender();
  AlertSender(const AlertSender&) = delete;
  AlertSender& operator=(const AlertSender&) = delete;

  /// Queues the message for the target and returns at once (a target's
  /// worker starts on its first message, so a process may fork before). A
  /// full queue drops its oldest message, which is counted and logged.
  void Enqueue(const AlertTarget& target, const AlertMessage& message);

  /// Waits until every queued message is delivered or has failed, at most
  /// `wait`; true when none is left. For a short-lived run before it exits.
  bool Drain(std::chrono::milliseconds wait);

  /// Messages dropped because the queue was full.
  int64_t dropped() const;

 private:
  struct Item {
    AlertTarget target;
    AlertMessage message;
  };

  // One target's messages and the thread that delivers them.
  struct Lane {
    std::deque<Item> queue;
    bool busy = false;  // the worker holds a message
    std::thread worker;
  };

  void run(Lane& lane);
  bool idle() const;                             // every lane empty and not busy; mu_ held
  bool pause(std::chrono::milliseconds length);  // false when stopping
  void log(const std::string& line);

  Options options_;
  mutable std::mutex mu_;  // guards everything below
  std::condition_variable changed_;
  std::map<std::string, std::unique_ptr<Lane>> lanes_;  // by target name
  bool stopping_ = false;
  int64_t dropped_ = 0;
  int64_t droppedLogged_ = 0;
};
