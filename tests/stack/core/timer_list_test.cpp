/*
 * Tests a timer list against a fake clock. Add creates elements through NewTimer, AdvanceSeconds
 * moves the host's time forward, and the list calls RecordingList::Routine for elements that
 * expire. The tests then compare the recorded ids with those still linked in the list. The list
 * and the recorder are static, so SetUp has to reset them before each test.
 */
#include <gtest/gtest.h>

#include <vector>

#include "stack/core/timer_list.h"
#include "tests/support/fake_host.h"

namespace {

// A list whose expiry routine records the ids it saw and can run an extra step inside expiry.
struct RecordingList {
  static inline std::vector<u32> expired;
  // A plain function pointer, so a step placed here cannot capture anything and reaches the list
  // through static members.
  static inline void (*duringExpiry)(TTimerHandleStruct*) = nullptr;
  static void Routine(TTimerHandleStruct* element) {
    expired.push_back(element->id);
    // The id is recorded first, so the log keeps expiry order even when the extra step changes the
    // list.
    if (duringExpiry != nullptr) duringExpiry(element);
  }
};

class TimerListTest : public ::testing::Test {
 protected:
  void SetUp() override {
    RecordingList::expired.clear();
    RecordingList::duringExpiry = nullptr;
    host.Enter([&] { InitTimerList(&list, RecordingList::Routine); });
  }
  void TearDown() override {
    // Remaining elements are cleared before the timer module shuts down; after both steps no
    // allocation may be left, including elements kept for reuse.
    host.Enter([&] {
      TimerClearList(&list);
      ShutdownBTTimers();
    });
    EXPECT_EQ(host.LiveAllocations(), 0u);
  }
  // The timer is created first and gets its id afterwards, within the same Enter, so the id is set
  // before the clock can move.
  TTimerHandleStruct* Add(u32 seconds, u32 id) {
    return host.Enter([&] {
      TTimerHandleStruct* t = NewTimer(&list, seconds);
      t->id = id;
      return t;
    });
  }
  std::vector<u32> Ids() {
    std::vector<u32> ids;
    for (TTimerHandleStruct* e = list.First(); e != nullptr; e = e->next) ids.push_back(e->id);
    return ids;
  }
  FakeHost host;
  // Static so that the captureless lambdas used as duringExpiry can name it.
  static inline TTimerHandleListStruct list{};
};

TEST_F(TimerListTest, ElementsExpireInTimeOrderAndLeaveTheList) {
  Add(5, 1);
  Add(2, 2);
  Add(3, 3);
  // At 3 seconds the timers for 2 and 3 are due; the one for 5 needs the further 2 seconds below.
  host.AdvanceSeconds(3);
  EXPECT_EQ(RecordingList::expired, (std::vector<u32>{2, 3}));
  EXPECT_EQ(Ids(), (std::vector<u32>{1}));
  host.AdvanceSeconds(2);
  EXPECT_EQ(RecordingList::expired, (std::vector<u32>{2, 3, 1}));
  EXPECT_EQ(list.First(), nullptr);
  EXPECT_EQ(list.last, &list);
}

TEST_F(TimerListTest, ClearIdClearsOnlyTheFirstMatchAndCancelsItsHostTimer) {
  Add(5, 7);
  Add(5, 7);
  Add(5, 8);
  host.Enter([&] { TimerClearID(&list, 7); });
  EXPECT_EQ(Ids(), (std::vector<u32>{7, 8}));
  // Three timers were armed, so two left shows that the host timer went along with the element.
  EXPECT_EQ(host.ArmedTimers(), 2u);
  host.AdvanceSeconds(5);
  EXPECT_EQ(RecordingList::expired, (std::vector<u32>{7, 8}));
}

TEST_F(TimerListTest, FindAndClearByPointerAndId) {
  int a = 0, b = 0;
  TTimerHandleStruct* first = Add(5, 1);
  TTimerHandleStruct* second = Add(5, 1);
  host.Enter([&] {
    first->ptr = &a;
    second->ptr = &b;
    // Pointer and id must both match: first has id 1 but another pointer, and id 2 finds nothing.
    EXPECT_EQ(TimerFindPtrID(&list, &b, 1), second);
    EXPECT_EQ(TimerFindPtrID(&list, &b, 2), nullptr);
    TimerClearPtrID(&list, &b, 1);
  });
  EXPECT_EQ(list.First(), first);
  EXPECT_EQ(list.First()->next, nullptr);
}

TEST_F(TimerListTest, ClearingAnotherElementFromInsideAnExpiryRoutineSkipsItsRoutine) {
  Add(1, 1);
  Add(2, 2);
  RecordingList::duringExpiry = [](TTimerHandleStruct* element) {
    // Element 2 is removed at second 1, so its own deadline at second 2 passes without a record.
    if (element->id == 1) TimerClearID(&list, 2);
  };
  host.AdvanceSeconds(5);
  EXPECT_EQ(RecordingList::expired, (std::vector<u32>{1}));
  EXPECT_EQ(host.ArmedTimers(), 0u);
}

TEST_F(TimerListTest, ExpiryRoutineMayStartATimerOnTheSameList) {
  Add(1, 1);
  RecordingList::duringExpiry = [](TTimerHandleStruct* element) {
    if (element->id == 1) NewTimer(&list, 1)->id = 2;
  };
  host.AdvanceSeconds(1);
  // The expired element is gone, and the one started inside its routine stays linked with its full
  // second to run.
  EXPECT_EQ(Ids(), (std::vector<u32>{2}));
  host.AdvanceSeconds(1);
  EXPECT_EQ(RecordingList::expired, (std::vector<u32>{1, 2}));
}

TEST_F(TimerListTest, ResetTimersRearmsEveryElementWithTheNewDuration) {
  host.Enter([&] { ResetTimers(&list, 9); });  // empty list: nothing happens
  EXPECT_EQ(host.ArmedTimers(), 0u);
  Add(2, 1);
  Add(2, 2);
  Add(2, 3);
  host.Enter([&] { ResetTimers(&list, 10); });
  // The old 2-second deadlines have long passed; the new 10 seconds count from the reset, so all
  // three fire on the tenth.
  host.AdvanceSeconds(9);
  EXPECT_TRUE(RecordingList::expired.empty());
  host.AdvanceSeconds(1);
  EXPECT_EQ(RecordingList::expired.size(), 3u);
}

TEST_F(TimerListTest, AnElementFreedByExpiryIsReusedWithItsFieldsCleared) {
  TTimerHandleStruct* first = Add(1, 41);
  host.Enter([&] {
    first->ptr = &host;
    first->value = 5;
    first->value2 = 6;
  });
  host.AdvanceSeconds(1);
  // Taken after the expiry, so any allocation made by the next NewTimer would show.
  const int allocationsBefore = host.allocations;
  TTimerHandleStruct* again = host.Enter([&] { return NewTimer(&list, 3); });
  EXPECT_EQ(again, first);
  EXPECT_EQ(host.allocations, allocationsBefore);  // recycled, not allocated
  EXPECT_EQ(again->ptr, nullptr);
  EXPECT_EQ(again->id, 0u);
  EXPECT_EQ(again->value, 0u);
  EXPECT_EQ(again->value2, 0u);
  EXPECT_EQ(again->list, &list);
}

TEST_F(TimerListTest, DoNotArmValueGivesAHandleThatNeverFires) {
  TTimerHandleStruct* t = Add(kTimerDoNotArm, 3);
  // The element still gets a host event; it is merely not armed.
  EXPECT_NE(t->event, nullptr);
  host.AdvanceSeconds(100000);
  EXPECT_TRUE(RecordingList::expired.empty());
}

TEST_F(TimerListTest, ClearingNullAndExpiringNullDoNothing) {
  host.Enter([&] {
    TimerClear(nullptr);
    HtTimerExpired(nullptr);
  });
  EXPECT_TRUE(RecordingList::expired.empty());
}

TEST_F(TimerListTest, NoElementWithoutMemoryAndNoCrash) {
  host.FailAllAllocations();
  TTimerHandleStruct* t = host.Enter([&] { return NewTimer(&list, 1); });
  // Passing 0 ends the failure mode set above, so later calls can allocate again.
  host.FailAllocation(0);
  EXPECT_EQ(t, nullptr);
  EXPECT_EQ(list.First(), nullptr);
  EXPECT_EQ(host.ArmedTimers(), 0u);
}

}  // namespace
