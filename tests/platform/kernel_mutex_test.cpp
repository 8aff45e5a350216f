/*
 * Checks that nt::Mutex counts nested acquisitions by its owning thread and turns away a release
 * by another one. A second thread plays the contender, first with a 1 ms timeout, then with an
 * unlimited wait that ends when the owner releases.
 */
#include "platform/nt/kernel_mutex.h"

#include <gtest/gtest.h>

#include <thread>

#include "tests/platform/test_wait.h"

namespace {

constexpr std::int64_t kOneMillisecondFromNow = -10'000;

TEST(Mutex, OwnerAcquiresRecursivelyAndReleasesAsOften) {
  nt::Mutex mutex;
  ASSERT_EQ(mutex.Acquire(), nt::STATUS_SUCCESS);
  ASSERT_EQ(mutex.Acquire(0), nt::STATUS_SUCCESS) << "the owner never waits for itself";
  EXPECT_EQ(mutex.Depth(), 2u);
  EXPECT_TRUE(mutex.Release());
  EXPECT_TRUE(mutex.OwnedByCaller());
  EXPECT_TRUE(mutex.Release());
  EXPECT_FALSE(mutex.OwnedByCaller());
  EXPECT_FALSE(mutex.Release()) << "nobody owns it now";
}

TEST(Mutex, AnotherThreadWaitsAndCannotRelease) {
  nt::Mutex mutex;
  ASSERT_EQ(mutex.Acquire(), nt::STATUS_SUCCESS);
  // Both results start at values the test does not expect, so a thread that failed to set them
  // would show. The immediate join makes reading them here free of races.
  nt::NTSTATUS timedOut = nt::STATUS_PENDING;
  bool releasedByOther = true;
  std::thread([&] {
    timedOut = mutex.Acquire(kOneMillisecondFromNow);
    releasedByOther = mutex.Release();
  }).join();
  EXPECT_EQ(timedOut, nt::STATUS_TIMEOUT);
  EXPECT_FALSE(releasedByOther);
  EXPECT_EQ(mutex.Depth(), 1u) << "a failed release changes nothing";

  // Once the owner lets go, the waiting thread takes it.
  testwait::Notifier notifier;
  bool waiting = false, acquired = false;
  std::thread other([&] {
    notifier.Record([&] { waiting = true; });
    const bool got = mutex.Acquire() == nt::STATUS_SUCCESS;
    notifier.Record([&] { acquired = got && mutex.OwnedByCaller(); });
    mutex.Release();
  });
  ASSERT_TRUE(notifier.WaitUntil([&] { return waiting; }));
  // The other thread may not have reached Acquire yet, but acquired must be false either way while
  // this thread owns the mutex.
  EXPECT_FALSE(notifier.Read([&] { return acquired; }));
  EXPECT_TRUE(mutex.Release());
  EXPECT_TRUE(notifier.WaitUntil([&] { return acquired; }));
  other.join();
  EXPECT_EQ(mutex.Depth(), 0u);
}

}  // namespace
