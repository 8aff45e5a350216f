/*
 * Checks the counting of nt::Semaphore: a release adds units up to a limit, a successful wait
 * takes one, and a wait at zero times out. Single-threaded tests follow the count itself; the last
 * one uses blocked threads to show that units and released waiters match.
 */
#include "platform/nt/kernel_semaphore.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "tests/platform/test_wait.h"

namespace {

TEST(Semaphore, ReleaseBeyondTheLimitFailsAndKeepsTheCount) {
  nt::Semaphore semaphore(1, 3);
  // 1 + 2 reaches the limit of 3 exactly, which is still allowed.
  EXPECT_TRUE(semaphore.Release(2));
  EXPECT_EQ(semaphore.Count(), 3);
  EXPECT_FALSE(semaphore.Release());
  EXPECT_EQ(semaphore.Count(), 3);
  EXPECT_EQ(semaphore.Wait(0), nt::STATUS_SUCCESS);
  EXPECT_FALSE(semaphore.Release(2)) << "2 + 2 passes the limit of 3";
  EXPECT_FALSE(semaphore.Release(0));
  EXPECT_FALSE(semaphore.Release(-1));
  EXPECT_EQ(semaphore.Count(), 2);
}

TEST(Semaphore, WaitTakesOneUnitAndTimesOutAtZero) {
  nt::Semaphore semaphore(2, 2);
  EXPECT_EQ(semaphore.Wait(), nt::STATUS_SUCCESS);
  EXPECT_EQ(semaphore.Wait(-10'000), nt::STATUS_SUCCESS);
  EXPECT_EQ(semaphore.Count(), 0);
  EXPECT_EQ(semaphore.Wait(-10'000), nt::STATUS_TIMEOUT);
  EXPECT_EQ(semaphore.Count(), 0);
}

TEST(Semaphore, ReleaseWakesAsManyWaitersAsUnits) {
  nt::Semaphore semaphore(0, 10);
  testwait::Notifier notifier;
  int waiting = 0, passed = 0;
  std::vector<std::thread> threads;
  for (int i = 0; i < 3; ++i) {
    threads.emplace_back([&] {
      notifier.Record([&] { ++waiting; });
      // A thread that passes keeps its unit, so three threads need three units in all: two from
      // the first release, one from the second.
      if (semaphore.Wait() == nt::STATUS_SUCCESS) notifier.Record([&] { ++passed; });
    });
  }
  ASSERT_TRUE(notifier.WaitUntil([&] { return waiting == 3; }));
  ASSERT_TRUE(semaphore.Release(2));
  ASSERT_TRUE(notifier.WaitUntil([&] { return passed == 2; }));
  // The third thread must still be waiting here, or the count could not have let only two through.
  EXPECT_EQ(semaphore.Count(), 0) << "two units, two waiters through";
  ASSERT_TRUE(semaphore.Release());
  ASSERT_TRUE(notifier.WaitUntil([&] { return passed == 3; }));
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(semaphore.Count(), 0);
}

}  // namespace
