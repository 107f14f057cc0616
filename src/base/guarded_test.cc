/*
 * Checks that Guarded keeps updates whole across four threads and that its held lock can drive a
 * condition variable wait.
 */
#include "base/guarded.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <thread>
#include <vector>

namespace {

struct Counts {
  int a = 0;
  int b = 0;  // always equal to a outside the lock
};

TEST(Guarded, ThreadsSeeOnlyWholeUpdates) {
  Guarded<Counts> counts;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&] {
      for (int k = 0; k < 1000; ++k) {
        auto c = counts.Acquire();
        // a and b are bumped together under one Acquire, so a thread that saw them differ would
        // have seen a torn update.
        EXPECT_EQ(c->a, c->b);
        ++c->a;
        ++c->b;
      }
    });
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(counts.Acquire()->a, 4000);
}

TEST(Guarded, AConditionVariableWaitsWithTheHeldLock) {
  Guarded<bool> ready(false);
  std::condition_variable cv;
  std::thread setter([&] {
    *ready.Acquire() = true;
    cv.notify_all();
  });
  {
    auto r = ready.Acquire();
    cv.wait(r.lock(), [&] { return *r; });
    EXPECT_TRUE(*r);
  }
  setter.join();
}

}  // namespace
