/*
 * Tests mutual exclusion of nt::SpinLock: four threads change plain integers under it, half the
 * rounds through SpinLockGuard and half through Acquire and Release.
 */
#include "platform/nt/spin_lock.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace {

// Threads bump a plain counter and check that nobody else is inside at the same time.
TEST(SpinLock, KeepsOneThreadInsideAtATime) {
  nt::SpinLock lock;
  int inside = 0, overlaps = 0;
  long counter = 0;
  constexpr int kThreads = 4, kRounds = 20'000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kRounds; ++i) {
        // Adding t staggers the threads: in round 0 thread 0 takes the guard while thread 1 calls
        // Acquire, so both ways contend.
        if ((i + t) % 2 == 0) {
          nt::SpinLockGuard guard(lock);
          if (++inside != 1) ++overlaps;
          ++counter;
          --inside;
        } else {
          lock.Acquire();
          if (++inside != 1) ++overlaps;
          ++counter;
          --inside;
          lock.Release();
        }
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(overlaps, 0);
  EXPECT_EQ(counter, long{kThreads} * kRounds);
}

}  // namespace
