#include "platform/nt/kernel_timer.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>

#include "platform/nt/dispatcher.h"
#include "tests/platform/test_wait.h"

namespace {

using namespace std::chrono_literals;

class KernelTimerTest : public ::testing::Test {
 protected:
  void SetUp() override { dispatcher.Start(); }

  // A timer whose deferred call counts its runs and checks it runs on the dispatcher.
  std::unique_ptr<nt::KernelTimer> CountingTimer(int& runs, const nt::Clock& clock = nt::DefaultClock()) {
    return std::make_unique<nt::KernelTimer>(
        dispatcher,
        [this, &runs] {
          notifier.Record([&] {
            ++runs;
            if (!dispatcher.OnDispatcherThread()) offDispatcher = true;
          });
        },
        clock);
  }
  int Runs(const int& runs) {
    dispatcher.Drain();
    return notifier.Read([&] { return runs; });
  }

  nt::Dispatcher dispatcher;
  testwait::Notifier notifier;
  bool offDispatcher = false;
};

TEST_F(KernelTimerTest, ExpiresOnceOnTheDispatcher) {
  int firstRuns = 0, laterRuns = 0;
  auto first = CountingTimer(firstRuns);
  auto later = CountingTimer(laterRuns);
  EXPECT_FALSE(first->Set(1ms));
  later->Set(30ms);
  ASSERT_TRUE(notifier.WaitUntil([&] { return laterRuns == 1; }));
  dispatcher.Drain();
  EXPECT_EQ(notifier.Read([&] { return firstRuns; }), 1);
  EXPECT_FALSE(first->Pending());
  EXPECT_FALSE(offDispatcher);
}

TEST_F(KernelTimerTest, CancelOfAPendingTimerReturnsTrueAndNothingRuns) {
  int runs = 0;
  auto timer = CountingTimer(runs);
  // Hold the dispatcher so that the due time passes before the timer can be handled there.
  testwait::Notifier gate;
  bool release = false;
  dispatcher.Post([&] { gate.WaitUntil([&] { return release; }); });
  timer->Set(1ms);
  std::this_thread::sleep_for(5ms);
  EXPECT_TRUE(timer->Cancel());
  EXPECT_FALSE(timer->Pending());
  gate.Record([&] { release = true; });
  dispatcher.Drain();
  EXPECT_FALSE(timer->Cancel()) << "a cancelled timer is no longer pending";
  EXPECT_EQ(notifier.Read([&] { return runs; }), 0);
}

TEST_F(KernelTimerTest, CancelAfterExpiryReturnsFalse) {
  int runs = 0;
  auto timer = CountingTimer(runs);
  timer->Set(1ms);
  ASSERT_TRUE(notifier.WaitUntil([&] { return runs == 1; }));
  EXPECT_FALSE(timer->Cancel());
}

TEST_F(KernelTimerTest, CancelWhileTheDeferredCallRunsReturnsFalse) {
  testwait::Notifier gate;
  bool started = false, release = false;
  nt::KernelTimer timer(dispatcher, [&] {
    gate.Record([&] { started = true; });
    gate.WaitUntil([&] { return release; });
  });
  timer.Set(1ms);
  ASSERT_TRUE(gate.WaitUntil([&] { return started; }));
  EXPECT_FALSE(timer.Cancel()) << "the expiry is under way and can no longer be stopped";
  gate.Record([&] { release = true; });
  dispatcher.Drain();
}

TEST_F(KernelTimerTest, SetAgainReplacesTheDueTime) {
  int runs = 0;
  auto timer = CountingTimer(runs);
  EXPECT_FALSE(timer->Set(1h));
  EXPECT_TRUE(timer->Set(1ms)) << "it was pending";
  ASSERT_TRUE(notifier.WaitUntil([&] { return runs == 1; }));
  // Re-armed after its expiry, it runs again.
  EXPECT_FALSE(timer->Set(1ms));
  ASSERT_TRUE(notifier.WaitUntil([&] { return runs == 2; }));
}

TEST_F(KernelTimerTest, DestroyedTimerNeverRuns) {
  int goneRuns = 0, witnessRuns = 0;
  auto gone = CountingTimer(goneRuns);
  auto witness = CountingTimer(witnessRuns);
  gone->Set(1ms);
  gone.reset();
  witness->Set(20ms);
  ASSERT_TRUE(notifier.WaitUntil([&] { return witnessRuns == 1; }));
  dispatcher.Drain();
  EXPECT_EQ(notifier.Read([&] { return goneRuns; }), 0);
}

// On a manual clock a timer expires when the test runs time past its due time, and not before,
// however long the test takes; cancelled and re-armed waits keep their meaning.
TEST_F(KernelTimerTest, OnAManualClockTimeRunsOnlyWhenTheTestSaysSo) {
  nt::ManualClock clock;
  int runs = 0, cancelledRuns = 0, movedRuns = 0;
  auto timer = CountingTimer(runs, clock);
  auto cancelled = CountingTimer(cancelledRuns, clock);
  auto moved = CountingTimer(movedRuns, clock);
  timer->Set(10s);
  cancelled->Set(5s);
  moved->Set(5s);
  EXPECT_TRUE(moved->Set(30s)) << "it was pending";
  EXPECT_TRUE(cancelled->Cancel());
  clock.Advance(9999ms);
  EXPECT_EQ(Runs(runs), 0) << "expired before its due time";
  clock.Advance(1ms);
  EXPECT_EQ(Runs(runs), 1);
  EXPECT_FALSE(timer->Pending());
  EXPECT_EQ(Runs(cancelledRuns), 0) << "a cancelled timer ran";
  EXPECT_EQ(Runs(movedRuns), 0) << "the replaced due time still counted";
  clock.Advance(20s);
  EXPECT_EQ(Runs(movedRuns), 1);
  // A due time already reached expires at once; it still runs on the dispatcher.
  timer->Set(0s);
  EXPECT_EQ(Runs(runs), 2);
  EXPECT_FALSE(offDispatcher);
}

}  // namespace
