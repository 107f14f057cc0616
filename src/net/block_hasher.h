// BlockHasher: the blocks of a download, hashed on a thread of their own while
// the next ones arrive.
#pragma once

#include <openssl/evp.h>

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>

#include "net/libcrypto.h"

/// A small ring of blocks that a stream is gathered into. Each block is
/// written by its owner, then passed on; with a digest, a thread of its own
/// feeds the passed blocks to it in order, beside the receive, and a block is
/// filled again only after its bytes are in the digest. Without a digest
/// (or when no thread can be started) there is no thread at all: a passed
/// block is hashed at once, if at all, and one block is enough.
///
/// The data is copied once, into a block; the digest reads it there.
class BlockHasher {
 public:
  /// How many blocks the ring holds with a digest: enough for the hash to
  /// fall behind by a few blocks without holding up the receive.
  static constexpr size_t kBlocks = 4;
  /// The thread is woken when this many blocks wait (or at finish()).
  static constexpr size_t kWakeAt = 2;

  /// `ctx` (initialised, or nullptr for no digest) is fed with
  /// crypto->digest_update; it must outlive this object.
  BlockHasher(const LibCrypto* crypto, EVP_MD_CTX* ctx, size_t block_size);
  /// Stops the thread; blocks not yet hashed are dropped.
  ~BlockHasher();
  BlockHasher(const BlockHasher&) = delete;
  BlockHasher& operator=(const BlockHasher&) = delete;

  size_t blockSize() const { return block_size_; }
  /// The block to fill next (blockSize() bytes), once the digest is through
  /// with it: waits while every block is still queued for the hash.
  char* block();
  /// Hands the first `n` bytes of the block from block() to the digest.
  void pass(size_t n);
  /// Waits until every passed block is in the digest; `ctx` may then be
  /// finished by the caller.
  void finish();

 private:
  void run();
  char* slot(uint64_t k) const { return blocks_.get() + (k % count_) * block_size_; }

  const LibCrypto* crypto_;
  EVP_MD_CTX* ctx_;
  const size_t block_size_;
  size_t count_ = 1;
  std::unique_ptr<char[]> blocks_;
  size_t sizes_[kBlocks] = {};

  std::mutex mu_;
  std::condition_variable passed_cv_;  // a block was passed, or stop_ set
  std::condition_variable hashed_cv_;  // a block was hashed
  uint64_t passed_ = 0;                // blocks handed over so far
  uint64_t hashed_ = 0;                // of those, in the digest
  bool stop_ = false;
  std::thread thread_;
};
