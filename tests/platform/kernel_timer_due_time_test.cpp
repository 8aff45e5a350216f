/*
 * Checks how due times in 100 ns units become timer delays: a negative value is a span from now, a
 * positive one a point on the clock, and a point already past gives zero. A manual clock keeps the
 * conversion exact; the last test then arms a real timer on a running dispatcher.
 */
#include "platform/nt/kernel_timer_due_time.h"

#include <gtest/gtest.h>

#include <chrono>

#include "platform/nt/dispatcher.h"
#include "tests/platform/test_wait.h"

namespace {

using namespace std::chrono_literals;

TEST(KernelTimerDueTime, RelativeAndAbsoluteDueTimesGiveTheDelay) {
  nt::ManualClock clock(125'911'584'000'000'000);
  const std::int64_t now = clock.SystemTime();
  struct Case {
    const char* what;
    std::int64_t dueTime;
    nt::KernelTimer::Duration delay;
  } cases[] = {
      {"relative 50 ms", -500'000, 50ms},
      {"relative 1 unit", -1, 100ns},
      {"absolute 2 s ahead", now + 20'000'000, 2s},
      {"absolute, already past", now - 1, 0ns},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(nt::KernelTimerDelay(c.dueTime, clock), c.delay);
  }
  // An absolute due time comes closer as the clock runs; a relative one does not.
  clock.Advance(1500ms);
  // 2 s ahead at the start, less the 1.5 s advanced, leaves 500 ms.
  EXPECT_EQ(nt::KernelTimerDelay(now + 20'000'000, clock), 500ms);
  EXPECT_EQ(nt::KernelTimerDelay(-500'000, clock), 50ms);
}

TEST(KernelTimerDueTime, TimerSetWithANegativeDueTimeExpires) {
  nt::Dispatcher dispatcher;
  dispatcher.Start();
  testwait::Notifier notifier;
  // Declared before the timer whose callback writes to it, so it outlives the timer.
  int runs = 0;
  nt::KernelTimer timer(dispatcher, [&] { notifier.Record([&] { ++runs; }); });
  EXPECT_FALSE(nt::SetKernelTimer(timer, -10'000));
  ASSERT_TRUE(notifier.WaitUntil([&] { return runs == 1; }));
  // 36,000,000,000 units of 100 ns are 3600 s, long enough that the Cancel below finds the timer
  // pending.
  EXPECT_FALSE(nt::SetKernelTimer(timer, -36'000'000'000)) << "it had expired";
  EXPECT_TRUE(timer.Cancel()) << "an hour away, still pending";
}

}  // namespace
