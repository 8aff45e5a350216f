#include "platform/host/host_timers.h"

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <vector>

#include "platform/nt/dispatcher.h"
#include "tests/platform/test_wait.h"

namespace {

using namespace std::chrono_literals;

// Host timers with a one-millisecond "second", an entry lock standing for the stack lock, and
// an expiry that records the contexts reported.
class HostTimersTest : public ::testing::Test {
 protected:
  HostTimersTest() { dispatcher.Start(); }
  ~HostTimersTest() override {
    timers.reset();  // before the dispatcher
  }
  void SetUp() override { timers->SetSecondLength(1ms); }

  // Add and Clear are called from inside the stack, that is with the entry lock held.
  THostTimer Add(int seconds, void* context) {
    std::lock_guard<std::mutex> guard(entry);
    return timers->Add(seconds, context);
  }
  void Clear(THostTimer timer) {
    std::lock_guard<std::mutex> guard(entry);
    timers->Clear(timer);
  }
  std::vector<void*> Reported() {
    return notifier.Read([&] { return reported; });
  }
  bool AllFreeEventually() {
    return testwait::PollUntil([&] { return timers->Free() == timers->Allocated(); });
  }

  nt::Dispatcher dispatcher;
  std::mutex entry;
  testwait::Notifier notifier;
  std::vector<void*> reported;
  std::function<void(void*)> onExpire;  // extra work done inside the expiry
  std::unique_ptr<host::HostTimers> timers = std::make_unique<host::HostTimers>(
      dispatcher, entry, [this](void* context) {
        notifier.Record([&] { reported.push_back(context); });
        if (onExpire) onExpire(context);
      });
  int a = 0, b = 0, c = 0;  // their addresses serve as contexts
};

TEST_F(HostTimersTest, ExpiryIsReportedOnceAndTheTimerIsRecycled) {
  Add(2, &a);
  ASSERT_TRUE(notifier.WaitUntil([&] { return reported.size() == 1; }));
  ASSERT_TRUE(AllFreeEventually());
  EXPECT_EQ(timers->Allocated(), 1u);
  Add(1, &b);
  EXPECT_EQ(timers->Allocated(), 1u) << "the freed host timer is reused";
  ASSERT_TRUE(notifier.WaitUntil([&] { return reported.size() == 2; }));
  dispatcher.Drain();
  EXPECT_EQ(Reported(), (std::vector<void*>{&a, &b}));
}

TEST_F(HostTimersTest, DoNotArmValueGivesAHandleThatNeverExpires) {
  const int doNotArm[] = {0xFFFF, 0x1FFFF};  // only the low 16 bits count
  THostTimer unarmed[2];
  for (int i = 0; i < 2; ++i) {
    unarmed[i] = Add(doNotArm[i], &a);
    ASSERT_NE(unarmed[i], nullptr);
  }
  Add(5, &b);  // a witness that is armed
  ASSERT_TRUE(notifier.WaitUntil([&] { return reported.size() == 1; }));
  dispatcher.Drain();
  EXPECT_EQ(Reported(), (std::vector<void*>{&b}));
  for (THostTimer t : unarmed) Clear(t);
  EXPECT_EQ(timers->Free(), timers->Allocated());
}

TEST_F(HostTimersTest, ClearOfAPendingTimerFreesItAtOnce) {
  THostTimer t = Add(60000, &a);  // a minute of test seconds
  Clear(t);
  EXPECT_EQ(timers->Free(), 1u);
  Clear(t);  // clearing twice changes nothing
  EXPECT_EQ(timers->Free(), 1u);
  Add(1, &b);
  ASSERT_TRUE(notifier.WaitUntil([&] { return reported.size() == 1; }));
  EXPECT_EQ(Reported(), (std::vector<void*>{&b}));
}

// The timer has expired and its deferred call waits for the entry lock, which the test holds,
// as the stack holds it while it clears the timer. The element must not be reported, and the
// host timer must not be handed out again before its deferred call has finished with it.
TEST_F(HostTimersTest, ClearWhileTheExpiryIsUnderWayIsNeverReported) {
  bool underWay = false;
  timers->onExpiryUnderWay = [&] { notifier.Record([&] { underWay = true; }); };
  {
    std::lock_guard<std::mutex> inside(entry);
    THostTimer t = timers->Add(1, &a);
    ASSERT_TRUE(notifier.WaitUntil([&] { return underWay; }));
    timers->Clear(t);
    EXPECT_EQ(timers->Free(), 0u) << "still in use by its deferred call";
    THostTimer other = timers->Add(kTimerDoNotArm, &b);
    EXPECT_NE(other, t);
    EXPECT_EQ(timers->Allocated(), 2u);
    timers->Clear(other);
  }
  ASSERT_TRUE(AllFreeEventually());
  dispatcher.Drain();
  EXPECT_TRUE(Reported().empty());
}

// An expiry routine clears another timer, one still pending or one whose own expiry is
// already waiting for the lock: either way the cleared one is never reported.
class HostTimersClearInsideExpiry : public HostTimersTest, public ::testing::WithParamInterface<int> {};

TEST_P(HostTimersClearInsideExpiry, ClearedTimerIsNeverReported) {
  THostTimer second = nullptr;
  onExpire = [&](void* context) {
    if (context == &a) timers->Clear(second);  // the entry lock is held here
  };
  {
    std::lock_guard<std::mutex> inside(entry);  // both armed before either can be handled
    timers->Add(1, &a);
    second = timers->Add(GetParam(), &b);
  }
  ASSERT_TRUE(notifier.WaitUntil([&] { return !reported.empty(); }));
  ASSERT_TRUE(AllFreeEventually());
  dispatcher.Drain();
  EXPECT_EQ(Reported(), (std::vector<void*>{&a}));
}

INSTANTIATE_TEST_SUITE_P(SecondTimerDue, HostTimersClearInsideExpiry, ::testing::Values(1, 60000));

TEST_F(HostTimersTest, CancelAllStopsEveryTimer) {
  bool underWay = false;
  timers->onExpiryUnderWay = [&] { notifier.Record([&] { underWay = true; }); };
  {
    std::lock_guard<std::mutex> inside(entry);
    timers->Add(1, &a);
    timers->Add(60000, &b);
    timers->Add(kTimerDoNotArm, &c);
    ASSERT_TRUE(notifier.WaitUntil([&] { return underWay; }));
    timers->CancelAll();
  }
  ASSERT_TRUE(AllFreeEventually());
  dispatcher.Drain();
  EXPECT_TRUE(Reported().empty());
}

}  // namespace
