/*
 * Exercises nt::Event in both of its types, with real threads and with zero or short timeouts.
 * Waiters parks a group of threads on one event and counts those let through, so a test can set
 * the event and wait on the count instead of sleeping. Timeouts are in 100 ns units: a negative
 * one runs from now, a positive one is a point on the system clock, and 0 only tests the state.
 */
#include "platform/nt/kernel_event.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "platform/nt/system_clock.h"
#include "tests/platform/test_wait.h"

namespace {

constexpr std::int64_t kOneMillisecondFromNow = -10'000;

// Starts `count` threads that each wait on `event` once and count their returns.
class Waiters {
 public:
  // Returns once each thread has counted itself, which is just before its Wait, so a thread may
  // not be blocked yet when the test calls Set.
  Waiters(nt::Event& event, int count) {
    for (int i = 0; i < count; ++i) {
      threads_.emplace_back([this, &event] {
        started_.Record([&] { ++waiting_; });
        const nt::NTSTATUS status = event.Wait();
        returned_.Record([&] {
          if (status == nt::STATUS_SUCCESS) ++released_;
        });
      });
    }
    EXPECT_TRUE(started_.WaitUntil([&] { return waiting_ == count; }));
  }
  // Joining blocks until each thread's Wait has returned, so a test must release them all before
  // this goes out of scope, and the event must outlive it.
  ~Waiters() {
    for (std::thread& t : threads_) t.join();
  }
  bool WaitForReleased(int n) { return returned_.WaitUntil([&] { return released_ == n; }); }
  int Released() { return returned_.Read([&] { return released_; }); }

 private:
  testwait::Notifier started_, returned_;
  // waiting_ is touched only under started_, released_ only under returned_.
  int waiting_ = 0, released_ = 0;
  std::vector<std::thread> threads_;
};

TEST(Event, NotificationReleasesEveryWaiterAndStaysSignalled) {
  nt::Event event(nt::EventType::kNotification, false);
  {
    Waiters waiters(event, 3);
    EXPECT_FALSE(event.Set());
    EXPECT_TRUE(waiters.WaitForReleased(3));
  }
  EXPECT_TRUE(event.Signalled());
  EXPECT_EQ(event.Wait(0), nt::STATUS_SUCCESS);
  EXPECT_TRUE(event.Reset());
  EXPECT_EQ(event.Wait(0), nt::STATUS_TIMEOUT);
}

TEST(Event, SynchronizationReleasesExactlyOneWaiterPerSet) {
  nt::Event event(nt::EventType::kSynchronization, false);
  Waiters waiters(event, 3);
  for (int released = 1; released <= 3; ++released) {
    event.Set();
    ASSERT_TRUE(waiters.WaitForReleased(released));
    // The released waiter took the signal: it reset the event, and nobody else passed.
    EXPECT_TRUE(testwait::PollUntil([&] { return !event.Signalled(); }));
    EXPECT_EQ(waiters.Released(), released);
  }
}

TEST(Event, SignalledSynchronizationEventLetsOneWaitThrough) {
  nt::Event event(nt::EventType::kSynchronization, true);
  EXPECT_EQ(event.Wait(), nt::STATUS_SUCCESS);
  EXPECT_FALSE(event.Signalled());
  EXPECT_EQ(event.Wait(0), nt::STATUS_TIMEOUT);
  // The first Set finds the event clear, the second finds it signalled by the first; && fixes that
  // order.
  EXPECT_TRUE(event.Set() == false && event.Set() == true) << "Set reports the previous state";
}

TEST(Event, WaitTimesOutRelativeOrAtAnAbsoluteTime) {
  nt::Event event(nt::EventType::kNotification, false);
  EXPECT_EQ(event.Wait(kOneMillisecondFromNow), nt::STATUS_TIMEOUT);
  EXPECT_EQ(event.Wait(nt::DefaultClock().SystemTime() + 10'000), nt::STATUS_TIMEOUT);
  EXPECT_EQ(event.Wait(0), nt::STATUS_TIMEOUT) << "an absolute time long past only tests";
  event.Set();
  EXPECT_EQ(event.Wait(kOneMillisecondFromNow), nt::STATUS_SUCCESS);
}

}  // namespace
