// Background threads that leave every signal to the main thread.
#pragma once

#include <pthread.h>
#include <signal.h>

#include <system_error>
#include <thread>
#include <utility>

/// Starts fn on a new thread with every signal blocked (the thread inherits
/// the mask; the caller's own mask is restored before returning), so that
/// terminal signals and the like reach the main thread only. Throws
/// std::system_error as std::thread does.
template <class Fn>
std::thread StartSignalFreeThread(Fn&& fn) {
  sigset_t all, old;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &old);
  struct Restore {
    sigset_t* old;
    ~Restore() { pthread_sigmask(SIG_SETMASK, old, nullptr); }
  } restore{&old};
  return std::thread(std::forward<Fn>(fn));
}

/// StartSignalFreeThread for a thread nobody waits for; the error when no
/// thread could be started.
template <class Fn>
std::error_code StartDetachedThread(Fn&& fn) {
  try {
    StartSignalFreeThread(std::forward<Fn>(fn)).detach();
  } catch (const std::system_error& e) {
    return e.code();
  }
  return {};
}
