/*
 * Delivers alert messages without making callers wait. DeliverAlert formats one request, posts it
 * and judges the answer. AlertSender keeps one lane per target name, each with its own worker
 * thread started by the first Enqueue for that name. mu_ guards all lanes and counters. The single
 * condition variable changed_ signals new work, a lane going idle, and stopping. Each worker takes
 * the front item, retries retryable failures with doubling pauses up to the attempt limit, and
 * logs one line per message.
 */
#include "alerts/alert_sender.h"

#include "alerts/alert_format.h"
#include "base/thread.h"
#include "net/http_client.h"

AlertDelivery DeliverAlert(const AlertTarget& target, const AlertMessage& message,
                           std::chrono::system_clock::time_point now, std::chrono::milliseconds timeLimit) {
  AlertDelivery out;
  Result<AlertRequest> req = FormatAlert(target, message, now);
  // A formatting failure, where no signature could be made, is final: retry stays false.
  if (!req.ok()) {
    out.status = req.status();
    return out;
  }
  Result<HttpReply> reply = httpPost({req->url, req->headers, req->body, timeLimit});
  if (!reply.ok()) {
    // No HTTP answer at all (connect failure, timeout, closed connection) is always worth another
    // try.
    out.status = Status::Error("无应答: " + reply.message());
    out.retry = true;
    return out;
  }
  // Status and body are kept even when the answer is judged a failure.
  out.httpStatus = reply->status;
  out.answer = reply->body;
  AlertReply judged = CheckAlertReply(target.type, reply->status, reply->body);
  out.status = judged.status;
  out.retry = judged.retry;
  return out;
}

std::string AlertLogLine(const AlertTarget& target, AlertEvent event, const Status& outcome) {
  std::string line = "ALERT " + target.name + " " + AlertEventId(event) + " ";
  return line + (outcome.ok() ? "已发送" : "失败：" + outcome.message());
}

AlertSender::AlertSender(Options options) : options_(std::move(options)) {
  // Capacity 0 becomes 1, so a full-queue drop still leaves the new message queued. Attempts below
  // 1 become 1, so the cap check in run stops after the first try.
  if (options_.capacity == 0) options_.capacity = 1;
  if (options_.attempts < 1) options_.attempts = 1;
}

AlertSender::~AlertSender() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Setting stopping_ under the lock means no worker can check its predicate and then miss the
    // notify.
    stopping_ = true;
  }
  changed_.notify_all();
  // A worker in a try finishes it first, bounded by timeLimit. One in pause or waiting for work
  // wakes on stopping_.
  for (auto& [name, lane] : lanes_)
    if (lane->worker.joinable()) lane->worker.join();
  // After the joins no worker remains, so each message still queued gets a failure line.
  for (auto& [name, lane] : lanes_)
    for (const Item& item : lane->queue)
      log(AlertLogLine(item.target, item.message.event, Status::Error("程序退出，未能发送")));
}

void AlertSender::Enqueue(const AlertTarget& target, const AlertMessage& message) {
  std::string failure;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Once destruction has begun, new messages are discarded without a line.
    if (stopping_) return;
    std::unique_ptr<Lane>& lane = lanes_[target.name];
    if (!lane) lane = std::make_unique<Lane>();
    // Drops the oldest waiting message, not the one the worker holds. With capacity 2 and [a, b]
    // queued, adding c leaves [b, c] and dropped_ grows by 1.
    if (lane->queue.size() >= options_.capacity) {
      lane->queue.pop_front();
      ++dropped_;
    }
    lane->queue.push_back({target, message});
    // A lane whose thread failed to start has no joinable worker, so the next Enqueue for it tries
    // again.
    if (!lane->worker.joinable()) {
      try {
        // The Lane lives behind a unique_ptr, so its address stays fixed while the map gains other
        // lanes.
        Lane* mine = lane.get();
        lane->worker = StartSignalFreeThread([this, mine] { run(*mine); });
      } catch (const std::system_error& e) {
        failure =
            AlertLogLine(target, message.event, Status::Error(std::string("无法启动发送线程: ") + e.what()));
        // No worker will ever take the message just pushed, so it is removed. Its failure line is
        // written after the lock is released.
        lane->queue.pop_back();
      }
    }
  }
  // Wakes this lane's waiting worker; every lane's worker wakes, but only one with work proceeds.
  changed_.notify_all();
  // Logging outside mu_ means the log callback never runs with the lock held.
  if (!failure.empty()) log(failure);
}

bool AlertSender::idle() const {
  for (const auto& [name, lane] : lanes_)
    if (!lane->queue.empty() || lane->busy) return false;
  return true;
}

bool AlertSender::Drain(std::chrono::milliseconds wait) {
  std::unique_lock<std::mutex> lock(mu_);
  // wait_for with a predicate returns the predicate's last value, so true means idle. A zero wait
  // checks once.
  return changed_.wait_for(lock, wait, [this] { return idle(); });
}

int64_t AlertSender::dropped() const {
  std::lock_guard<std::mutex> lock(mu_);
  return dropped_;
}

void AlertSender::log(const std::string& line) {
  if (options_.log) options_.log(line);
}

bool AlertSender::pause(std::chrono::milliseconds length) {
  std::unique_lock<std::mutex> lock(mu_);
  // True when the whole length passed without stopping. A stop ends the wait early and gives
  // false.
  return !changed_.wait_for(lock, length, [this] { return stopping_; });
}

void AlertSender::run(Lane& lane) {
  for (;;) {
    Item item;
    int64_t newlyDropped = 0;
    {
      std::unique_lock<std::mutex> lock(mu_);
      // Clearing busy and notifying at the top of each pass lets Drain see idle right after the
      // previous message's line is logged.
      lane.busy = false;
      changed_.notify_all();
      changed_.wait(lock, [this, &lane] { return stopping_ || !lane.queue.empty(); });
      // Stopping wins even with messages still queued; the destructor logs those.
      if (stopping_) return;
      item = std::move(lane.queue.front());
      lane.queue.pop_front();
      lane.busy = true;
      // dropped_ counts drops from every lane. Whichever worker next takes an item reports the
      // drops since the last report, once. For example 2 drops give one line saying 2.
      newlyDropped = dropped_ - droppedLogged_;
      droppedLogged_ = dropped_;
    }
    if (newlyDropped > 0) log("ALERT 队列已满，丢弃了最早的 " + std::to_string(newlyDropped) + " 条告警");
    Status outcome;
    // The pause restarts for each message. With backoff 2000 ms and 3 attempts, the waits are 2000
    // ms then 4000 ms.
    std::chrono::milliseconds backoff = options_.backoff;
    for (int attempt = 1;; ++attempt) {
      // The clock is read on each try, so every retry is signed with a fresh time.
      AlertDelivery d = DeliverAlert(item.target, item.message, options_.clock(), options_.timeLimit);
      outcome = d.status;
      if (outcome.ok() || !d.retry) break;
      if (attempt >= options_.attempts) {
        // The count says how many tries the message got, e.g. "（已尝试 3 次）".
        outcome = Status::Error(outcome.message() + "（已尝试 " + std::to_string(attempt) + " 次）");
        break;
      }
      if (!pause(backoff)) {
        outcome = Status::Error(outcome.message() + "（程序退出，不再重试）");
        break;
      }
      backoff *= 2;
    }
    // One line per message, after its last try.
    log(AlertLogLine(item.target, item.message.event, outcome));
  }
}
