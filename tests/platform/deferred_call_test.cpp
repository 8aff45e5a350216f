#include "platform/nt/deferred_call.h"

#include <gtest/gtest.h>

#include <memory>

#include "platform/nt/dispatcher.h"
#include "tests/platform/dispatcher_hold.h"
#include "tests/platform/test_wait.h"

namespace {

class DeferredCallTest : public ::testing::Test {
 protected:
  void SetUp() override { dispatcher.Start(); }

  // Keeps the dispatcher busy until Release, so that queued calls wait behind it.
  void HoldDispatcher() { ASSERT_TRUE(hold.Hold()); }
  void ReleaseDispatcher() { hold.Release(); }

  // A deferred call that counts its runs and notes a run off the dispatcher thread.
  std::unique_ptr<nt::DeferredCall> CountingCall() {
    return std::make_unique<nt::DeferredCall>(dispatcher, [this] {
      runs.Record([&] {
        ++runCount;
        if (!dispatcher.OnDispatcherThread()) offDispatcher = true;
      });
    });
  }
  int Runs() { return runs.Read([&] { return runCount; }); }

  nt::Dispatcher dispatcher;
  testwait::DispatcherHold hold{dispatcher};
  testwait::Notifier runs;
  int runCount = 0;
  bool offDispatcher = false;
};

TEST_F(DeferredCallTest, QueuedTwiceRunsOnceOnTheDispatcher) {
  auto call = CountingCall();
  HoldDispatcher();
  EXPECT_TRUE(call->Queue());
  EXPECT_FALSE(call->Queue()) << "already queued";
  EXPECT_TRUE(call->Queued());
  ReleaseDispatcher();
  dispatcher.Drain();
  EXPECT_EQ(Runs(), 1);
  EXPECT_FALSE(call->Queued());
  EXPECT_FALSE(offDispatcher);
  // Once it has run it can be queued again.
  EXPECT_TRUE(call->Queue());
  dispatcher.Drain();
  EXPECT_EQ(Runs(), 2);
}

TEST_F(DeferredCallTest, RemovedBeforeItRunsNeverRuns) {
  auto call = CountingCall();
  HoldDispatcher();
  EXPECT_FALSE(call->Remove()) << "not queued yet";
  ASSERT_TRUE(call->Queue());
  EXPECT_TRUE(call->Remove());
  EXPECT_FALSE(call->Remove()) << "removed already";
  // Queued again after the removal, it runs once: the removed entry stays dead.
  ASSERT_TRUE(call->Queue());
  ReleaseDispatcher();
  dispatcher.Drain();
  EXPECT_EQ(Runs(), 1);
}

TEST_F(DeferredCallTest, DestroyedWhileQueuedNeverRuns) {
  auto gone = CountingCall();
  HoldDispatcher();
  ASSERT_TRUE(gone->Queue());
  gone.reset();
  ReleaseDispatcher();
  dispatcher.Drain();
  EXPECT_EQ(Runs(), 0);
}

TEST_F(DeferredCallTest, DestructionWaitsForARunningRoutine) {
  testwait::Notifier routine;
  bool started = false, mayFinish = false, finished = false;
  auto call = std::make_unique<nt::DeferredCall>(dispatcher, [&] {
    routine.Record([&] { started = true; });
    routine.WaitUntil([&] { return mayFinish; });
    routine.Record([&] { finished = true; });
  });
  ASSERT_TRUE(call->Queue());
  ASSERT_TRUE(routine.WaitUntil([&] { return started; }));
  EXPECT_FALSE(call->Remove()) << "a routine that has begun is no longer queued";
  // Let the routine finish only after the destructor has begun to wait.
  std::thread releaser([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    routine.Record([&] { mayFinish = true; });
  });
  call.reset();
  EXPECT_TRUE(routine.Read([&] { return finished; }));
  releaser.join();
}

TEST_F(DeferredCallTest, RoutineMayQueueItselfAgain) {
  int runsLeft = 3;
  std::unique_ptr<nt::DeferredCall> call;
  call = std::make_unique<nt::DeferredCall>(dispatcher, [&] {
    runs.Record([&] { ++runCount; });
    if (--runsLeft > 0) {
      EXPECT_TRUE(call->Queue());
    }
  });
  ASSERT_TRUE(call->Queue());
  ASSERT_TRUE(runs.WaitUntil([&] { return runCount == 3; }));
  dispatcher.Drain();
  EXPECT_EQ(Runs(), 3);
}

}  // namespace
