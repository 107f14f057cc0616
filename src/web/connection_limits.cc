/*
 * Caps open connections overall and per client address, counting them in a shared map that each
 * handed-out Slot decrements when it is destroyed.
 */
#include "web/connection_limits.h"

#include <sys/resource.h>

#include <algorithm>

ConnectionLimits::ConnectionLimits() {
  rlimit lim{};
  rlim_t files = ::getrlimit(RLIMIT_NOFILE, &lim) == 0 ? lim.rlim_cur : 1024;
  if (files == RLIM_INFINITY || files > 1 << 20) files = 1 << 20;
  // For example, a limit of 1024 gives (1024-32)/2 = 496, clamped to 256, and per address min(256,
  // max(8, 64)) = 64.
  total_ = std::clamp<size_t>((files > 32 ? files - 32 : 0) / 2, 4, 256);
  perAddress_ = std::min(total_, std::max<size_t>(8, total_ / 4));
}

std::shared_ptr<void> ConnectionLimits::Take(const std::string& address) {
  std::lock_guard lock(counts_->mu);
  size_t& mine = counts_->open[address];
  if (counts_->total >= total_ || mine >= perAddress_) {
    if (mine == 0) counts_->open.erase(address);
    return nullptr;
  }
  ++mine;
  ++counts_->total;
  return std::make_shared<Slot>(counts_, address);
}

ConnectionLimits::Slot::~Slot() {
  std::lock_guard lock(counts_->mu);
  if (--counts_->open[address_] == 0) counts_->open.erase(address_);
  --counts_->total;
}
