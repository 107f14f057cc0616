// A receiver of alerts for tests: one path of the test HTTPS server that
// records each POST and answers as told, or holds its answer.
#pragma once

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "https_server.h"

namespace testing_support {

// What a receiver got: one POST.
struct Received {
  std::string target;  // path and query, still encoded
  std::map<std::string, std::string> query;
  std::string authorization, contentType;
  std::string body;
};

// A receiver at one path of the test HTTPS server: records each POST and
// answers with a fixed status and body; `hold()` makes it wait until
// `release()` before answering.
class Receiver {
 public:
  Receiver(HttpsServer& server, std::string path, int status, std::string answer)
      : status_(status), answer_(std::move(answer)) {
    server.handle(path, [this, &server](const httplib::Request& req, httplib::Response& res) {
      std::unique_lock<std::mutex> lock(mu_);
      ++active_;
      Received r{req.target,
                 {},
                 req.get_header_value("Authorization"),
                 req.get_header_value("Content-Type"),
                 req.body};
      for (const auto& [k, v] : req.params) r.query[k] = v;
      got_.push_back(r);
      changed_.notify_all();
      changed_.wait(lock, [&] { return !held_ || server.stopping(); });
      res.status = got_.size() <= failFirst_ ? failStatus_ : status_;
      res.set_content(answer_, "application/json");
      --active_;
      changed_.notify_all();
    });
  }
  // Lets every held answer go and waits until no handler uses this object.
  ~Receiver() {
    std::unique_lock<std::mutex> lock(mu_);
    held_ = false;
    changed_.notify_all();
    changed_.wait(lock, [this] { return active_ == 0; });
  }
  void hold() {
    std::lock_guard<std::mutex> lock(mu_);
    held_ = true;
  }
  void release() {
    std::lock_guard<std::mutex> lock(mu_);
    held_ = false;
    changed_.notify_all();
  }
  void answer(int status, std::string body) {
    std::lock_guard<std::mutex> lock(mu_);
    status_ = status;
    answer_ = std::move(body);
  }
  /// The first n requests are answered with the status (and no body).
  void failFirst(size_t n, int status) {
    std::lock_guard<std::mutex> lock(mu_);
    failFirst_ = n;
    failStatus_ = status;
  }
  /// Waits until n requests have come (at most `within`).
  bool waitFor(size_t n, std::chrono::milliseconds within = std::chrono::seconds(10)) {
    std::unique_lock<std::mutex> lock(mu_);
    return changed_.wait_for(lock, within, [&] { return got_.size() >= n; });
  }
  std::vector<Received> got() const {
    std::lock_guard<std::mutex> lock(mu_);
    return got_;
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable changed_;
  std::vector<Received> got_;
  bool held_ = false;
  int status_;
  std::string answer_;
  int active_ = 0;  // handlers running
  size_t failFirst_ = 0;
  int failStatus_ = 0;
};

}  // namespace testing_support
