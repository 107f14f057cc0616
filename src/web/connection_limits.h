// Open connections, overall and per client address: each takes a
// descriptor, and a few clients must not take them all.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>

class ConnectionLimits {
 public:
  /// From the process's descriptor limit: half of what is left after those
  /// the panel needs for its own work (files, the supervisor, backups).
  ConnectionLimits();

  /// A place for one more connection from the address, given back when the
  /// returned object goes; null when there is none.
  std::shared_ptr<void> Take(const std::string& address);

 private:
  struct Counts {
    std::mutex mu;
    std::map<std::string, size_t> open;
    size_t total = 0;
  };
  // Shared with the places handed out, which may outlive the listener.
  class Slot {
   public:
    Slot(std::shared_ptr<Counts> counts, std::string address)
        : counts_(std::move(counts)), address_(std::move(address)) {}
    ~Slot();

   private:
    std::shared_ptr<Counts> counts_;
    std::string address_;
  };
  size_t total_ = 0, perAddress_ = 0;
  std::shared_ptr<Counts> counts_ = std::make_shared<Counts>();
};
