/*
 * Moves the bytes of filled blocks into a digest, either on a worker thread or at once on the
 * caller's thread. The owner calls block(), fills it, then pass(), and calls finish() before
 * finalizing the digest. The counters passed_ and hashed_ only grow, and a block number k maps to
 * slot k % count_. In the threaded case both counters, sizes_ and stop_ are shared under mu_, with
 * one condition variable for each direction.
 */
#include "net/block_hasher.h"

#include <system_error>

#include "base/thread.h"

BlockHasher::BlockHasher(const LibCrypto* crypto, EVP_MD_CTX* ctx, size_t block_size)
    : crypto_(crypto), ctx_(ctx), block_size_(block_size) {
  if (ctx_ != nullptr) {
    try {
      // count_ becomes kBlocks only after the thread has started. If the start throws, count_
      // stays 1 and blocks_ holds a single block.
      thread_ = StartSignalFreeThread([this] { run(); });
      count_ = kBlocks;
    } catch (const std::system_error&) {
      // No thread: the blocks are hashed as they are passed.
    }
  }
  blocks_.reset(new char[count_ * block_size_]);
}

BlockHasher::~BlockHasher() {
  if (!thread_.joinable()) return;
  {
    std::lock_guard<std::mutex> lock(mu_);
    stop_ = true;
  }
  passed_cv_.notify_one();
  thread_.join();
}

char* BlockHasher::block() {
  if (thread_.joinable()) {
    std::unique_lock<std::mutex> lock(mu_);
    // This waits while all slots are still queued. For example, with count_ 4, passed_ 6 and
    // hashed_ 2, the owner waits until one more block is hashed.
    hashed_cv_.wait(lock, [this] { return passed_ - hashed_ < count_; });
  }
  return slot(passed_);
}

void BlockHasher::pass(size_t n) {
  if (!thread_.joinable()) {
    if (ctx_ != nullptr && n > 0) crypto_->digest_update(ctx_, slot(passed_), n);
    ++passed_;
    // Keeping hashed_ equal to passed_ makes the unthreaded case look as if every block were
    // already in the digest.
    hashed_ = passed_;
    return;
  }
  bool wake;
  {
    std::lock_guard<std::mutex> lock(mu_);
    sizes_[passed_ % count_] = n;
    ++passed_;
    // Woken once half the ring waits, not for every block: fewer switches.
    wake = passed_ - hashed_ >= kWakeAt;
  }
  if (wake) passed_cv_.notify_one();
}

void BlockHasher::finish() {
  if (!thread_.joinable()) return;
  // The worker may still be asleep if fewer than kWakeAt blocks were waiting, for example a single
  // last block.
  passed_cv_.notify_one();
  std::unique_lock<std::mutex> lock(mu_);
  hashed_cv_.wait(lock, [this] { return hashed_ == passed_; });
}

void BlockHasher::run() {
  std::unique_lock<std::mutex> lock(mu_);
  for (;;) {
    passed_cv_.wait(lock, [this] { return stop_ || hashed_ < passed_; });
    if (stop_) return;
    const uint64_t k = hashed_;
    const size_t n = sizes_[k % count_];
    // The lock is released while hashing, so the owner can fill other slots meanwhile. Slot k
    // cannot be reused until hashed_ passes it, because block() waits for that.
    lock.unlock();
    if (n > 0) crypto_->digest_update(ctx_, slot(k), n);
    lock.lock();
    ++hashed_;
    hashed_cv_.notify_one();
  }
}
