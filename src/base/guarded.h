// Guarded data: a value that can be reached only while its lock is held, so
// that which lock guards which field is a matter of types, not of comments.
#pragma once

#include <mutex>
#include <utility>

/// Holds a T and the mutex that guards it; Acquire is the only way in.
template <class T>
class Guarded {
 public:
  /// The value with its lock held, for as long as this lives.
  class Locked {
   public:
    T* operator->() { return data_; }
    T& operator*() { return *data_; }
    /// The held lock, for a condition variable to wait with.
    std::unique_lock<std::mutex>& lock() { return lock_; }

   private:
    friend class Guarded;
    Locked(std::mutex& mu, T* data) : lock_(mu), data_(data) {}
    std::unique_lock<std::mutex> lock_;
    T* data_;
  };

  template <class... Args>
  explicit Guarded(Args&&... args) : data_(std::forward<Args>(args)...) {}
  Guarded(const Guarded&) = delete;
  Guarded& operator=(const Guarded&) = delete;

  Locked Acquire() { return Locked(mu_, &data_); }

 private:
  std::mutex mu_;
  T data_;
};
