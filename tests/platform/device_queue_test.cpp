/*
 * Checks a queue that hands a driver one request at a time on the dispatcher thread. Requests made
 * by NewRequest go in through Insert, the start routine from MakeQueue logs each one it gets, and
 * the completion callback logs how each one ended; the tests compare these two logs. FinishCurrent
 * plays the driver that is done and asks for the next request. Since the callbacks run on other
 * threads, what they log is guarded by the log notifier, and tests that need a fixed order hold
 * the dispatcher or wait for a number of starts first.
 */
#include "platform/nt/device_queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <thread>
#include <vector>

#include "platform/nt/device_object.h"
#include "platform/nt/dispatcher.h"
#include "platform/nt/driver_object.h"
#include "platform/nt/file_object.h"
#include "platform/nt/object_name_space.h"
#include "tests/platform/dispatcher_hold.h"
#include "tests/platform/test_wait.h"

namespace {

// Member order matters at the end of a test. The queue is declared last and so destroyed first,
// while the requests it may still complete, the logs those completions write to and the dispatcher
// are all there.
class DeviceQueueTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dispatcher.Start();
    ASSERT_EQ(driver.CreateDevice({.name = "\\Device\\Port0"}, device), nt::STATUS_SUCCESS);
    fileA = std::make_unique<nt::FileObject>(*device);
    fileB = std::make_unique<nt::FileObject>(*device);
    queue = MakeQueue();
  }

  // The start routine records which request it got, where, and how many waited behind it (read
  // from the queue: that would deadlock if the queue's lock were held); `driverStart` then acts
  // as the driver would.
  std::unique_ptr<nt::DeviceQueue> MakeQueue() {
    return std::make_unique<nt::DeviceQueue>(dispatcher, [this](nt::IoRequest& request) {
      // A failed check is only noted here, in an atomic because the test thread reads it, and the
      // test asserts on it later.
      if (!dispatcher.OnDispatcherThread() || request.IsCompleted()) badStart = true;
      const std::size_t waiting = queue ? queue->Waiting() : 0;
      log.Record([&] {
        started.push_back(request.id);
        waitingAtStart.push_back(waiting);
      });
      if (driverStart) driverStart(request);
    });
  }

  // A request numbered in the order made, through `file`; its completions are recorded.
  nt::IoRequest& NewRequest(nt::FileObject* file = nullptr) {
    // A deque keeps references to its elements valid when it grows at the end, so tests and queue
    // can hold on to a request while more are made. Nothing is erased, so the id is also the index
    // in requests.
    nt::IoRequest& request = requests.emplace_back();
    request.id = requests.size() - 1;
    request.file = file;
    request.onCompleted = [this](nt::IoRequest& done) {
      log.Record([&] { completions[done.id].push_back(done.status); });
    };
    return request;
  }

  // The status a request completed with (STATUS_PENDING while it has not); a second completion
  // fails the test.
  nt::NTSTATUS Outcome(const nt::IoRequest& request) {
    return log.Read([&] {
      // Asking about a request that has not completed leaves an empty entry in the map. A test
      // that counts completions by the size of the map must therefore not call Outcome before it
      // has counted.
      const std::vector<nt::NTSTATUS>& seen = completions[request.id];
      EXPECT_LE(seen.size(), 1u) << "request " << request.id << " completed twice";
      return seen.empty() ? nt::STATUS_PENDING : seen.front();
    });
  }
  std::vector<std::uint64_t> Started() {
    // Draining lets start routines already queued run before the log is copied. A held dispatcher
    // has to be released first, as the drain waits behind the holding call.
    dispatcher.Drain();
    return log.Read([&] { return started; });
  }
  // The count runs over the whole test, not per queue: after a queue is replaced, earlier starts
  // still count.
  void WaitStarted(std::size_t count) {
    ASSERT_TRUE(log.WaitUntil([&] { return started.size() >= count; }));
  }
  // The driver is done with the current request.
  void FinishCurrent() {
    ASSERT_NE(queue->Current(), nullptr);
    // Completion comes before StartNext, since after it Current() would be the following request.
    queue->Current()->Complete(nt::STATUS_SUCCESS);
    queue->StartNext();
  }

  nt::Dispatcher dispatcher;
  nt::ObjectNameSpace names;
  nt::DriverObject driver{names, "\\Registry\\Machine\\System\\CurrentControlSet\\Services\\Quenby"};
  nt::DeviceObject* device = nullptr;
  std::unique_ptr<nt::FileObject> fileA, fileB;
  std::deque<nt::IoRequest> requests;
  testwait::Notifier log, gate;
  std::vector<std::uint64_t> started;
  std::vector<std::size_t> waitingAtStart;
  std::map<std::uint64_t, std::vector<nt::NTSTATUS>> completions;
  // An object can hold only once, so a test has a single hold to spend.
  testwait::DispatcherHold hold{dispatcher};
  std::atomic<bool> badStart{false};
  std::function<void(nt::IoRequest&)> driverStart;
  std::unique_ptr<nt::DeviceQueue> queue;
};

TEST_F(DeviceQueueTest, StartsOneRequestAtATimeInArrivalOrderOnTheDispatcher) {
  // With the dispatcher held, all three requests are in the queue before the first one starts.
  // Otherwise the numbers of waiting requests checked below would depend on timing.
  ASSERT_TRUE(hold.Hold());
  for (int i = 0; i < 3; ++i) EXPECT_EQ(queue->Insert(NewRequest()), nt::STATUS_PENDING);
  EXPECT_EQ(queue->Current(), &requests[0]) << "current at once, started later";
  hold.Release();
  WaitStarted(1);
  EXPECT_EQ(Started(), std::vector<std::uint64_t>{0}) << "one in progress";
  EXPECT_EQ(queue->Current(), &requests[0]);
  EXPECT_EQ(queue->Waiting(), 2u);
  FinishCurrent();
  WaitStarted(2);
  EXPECT_EQ(queue->Current(), &requests[1]);
  FinishCurrent();
  WaitStarted(3);
  FinishCurrent();
  EXPECT_EQ(queue->Current(), nullptr);
  EXPECT_EQ(Started(), (std::vector<std::uint64_t>{0, 1, 2}));
  // Request 0 started with 1 and 2 behind it, request 1 with only 2, and request 2 with none.
  EXPECT_EQ(log.Read([&] { return waitingAtStart; }), (std::vector<std::size_t>{2, 1, 0}));
  EXPECT_FALSE(badStart);
  for (const nt::IoRequest& request : requests) EXPECT_EQ(Outcome(request), nt::STATUS_SUCCESS);
}

TEST_F(DeviceQueueTest, AWaitingRequestCancelsAndIsNeverStartedWhileTheCurrentOneIsTheDrivers) {
  nt::IoRequest& early = NewRequest();
  // Nothing owns the request yet, so the cancel only marks it and Insert has to notice the mark.
  early.Cancel();
  queue->Insert(early);
  EXPECT_EQ(Outcome(early), nt::STATUS_CANCELLED) << "cancelled before it arrived, at an idle queue";
  nt::IoRequest& current = NewRequest();
  nt::IoRequest& cancelled = NewRequest();
  nt::IoRequest& next = NewRequest();
  // The first becomes current at once, and the other two wait.
  for (nt::IoRequest* request : {&current, &cancelled, &next}) queue->Insert(*request);
  WaitStarted(1);
  nt::IoRequest& late = NewRequest();
  late.Cancel();
  queue->Insert(late);
  EXPECT_EQ(Outcome(late), nt::STATUS_CANCELLED) << "cancelled before it arrived, at a busy queue";

  EXPECT_TRUE(cancelled.Cancel());
  EXPECT_EQ(Outcome(cancelled), nt::STATUS_CANCELLED);
  // Of the two that waited, one was cancelled, and late was turned away on arrival, so only next
  // is left.
  EXPECT_EQ(queue->Waiting(), 1u);
  EXPECT_FALSE(current.Cancel()) << "the current request has no cancel routine of the queue's";
  EXPECT_EQ(Outcome(current), nt::STATUS_PENDING);

  FinishCurrent();
  WaitStarted(2);
  EXPECT_FALSE(next.Cancel()) << "its cancel routine went when it became current";
  EXPECT_EQ(Outcome(next), nt::STATUS_PENDING);
  FinishCurrent();
  EXPECT_EQ(Started(), (std::vector<std::uint64_t>{current.id, next.id}));
}

TEST_F(DeviceQueueTest, RemoveByFileTakesOutOnlyThatHandlesWaitingRequests) {
  nt::IoRequest& current = NewRequest(fileA.get());
  nt::IoRequest& firstOfA = NewRequest(fileA.get());
  nt::IoRequest& ofB = NewRequest(fileB.get());
  nt::IoRequest& secondOfA = NewRequest(fileA.get());
  for (const auto& request : {&current, &firstOfA, &ofB, &secondOfA}) queue->Insert(*request);
  WaitStarted(1);

  // The current request belongs to fileA as well, which shows that a matching file is not enough:
  // the request must also be waiting.
  queue->RemoveByFile(fileA.get(), nt::STATUS_DELETE_PENDING);
  EXPECT_EQ(Outcome(firstOfA), nt::STATUS_DELETE_PENDING);
  EXPECT_EQ(Outcome(secondOfA), nt::STATUS_DELETE_PENDING);
  EXPECT_EQ(Outcome(ofB), nt::STATUS_PENDING);
  EXPECT_EQ(Outcome(current), nt::STATUS_PENDING) << "the request in progress is the driver's";
  EXPECT_EQ(queue->Current(), &current);
  EXPECT_FALSE(firstOfA.Cancel()) << "a removed request keeps no cancel routine";

  // A null file matches whatever is waiting, and without a given status the requests end as
  // cancelled.
  queue->RemoveByFile(nullptr);
  EXPECT_EQ(Outcome(ofB), nt::STATUS_CANCELLED);
  EXPECT_EQ(queue->Waiting(), 0u);
  FinishCurrent();
  EXPECT_EQ(queue->Current(), nullptr);
  EXPECT_EQ(Started(), std::vector<std::uint64_t>{current.id});
}

TEST_F(DeviceQueueTest, ADestroyedQueueCompletesWhatNeverReachedTheDriver) {
  // Destroyed right after a StartNext whose start routine had not run yet.
  nt::IoRequest& finished = NewRequest();
  nt::IoRequest& madeCurrent = NewRequest();
  nt::IoRequest& waiting = NewRequest();
  for (const auto& request : {&finished, &madeCurrent, &waiting}) queue->Insert(*request);
  WaitStarted(1);
  // The hold comes after the first start and before StartNext. That leaves madeCurrent as the
  // current request while its start call is stuck behind the holding call, so the queue can be
  // destroyed in exactly that gap.
  ASSERT_TRUE(hold.Hold());
  FinishCurrent();
  queue.reset();
  hold.Release();
  // Once released, the dispatcher reaches the leftover start call, which must not pass the request
  // to the driver.
  EXPECT_EQ(Started(), std::vector<std::uint64_t>{finished.id});
  EXPECT_EQ(Outcome(madeCurrent), nt::STATUS_CANCELLED);
  EXPECT_EQ(Outcome(waiting), nt::STATUS_CANCELLED);

  // Destroyed while the driver holds a started request: that one stays the driver's.
  queue = MakeQueue();
  nt::IoRequest& held = NewRequest();
  nt::IoRequest& behind = NewRequest();
  queue->Insert(held);
  queue->Insert(behind);
  // The first start was that of finished on the old queue, so the second is held on the new one.
  WaitStarted(2);
  queue.reset();
  EXPECT_EQ(Outcome(behind), nt::STATUS_CANCELLED);
  EXPECT_EQ(Outcome(held), nt::STATUS_PENDING);
  EXPECT_FALSE(behind.Cancel());
  // A started request can be completed after its queue has gone.
  held.Complete(nt::STATUS_SUCCESS);
}

TEST_F(DeviceQueueTest, DestructionWaitsForARunningStartRoutine) {
  // reset() empties the unique_ptr before it runs the destructor, so the routine needs a pointer
  // of its own to reach the queue.
  nt::DeviceQueue* raw = queue.get();
  bool mayFinish = false, finished = false, destroyed = false;
  driverStart = [&](nt::IoRequest&) {
    gate.WaitUntil([&] { return mayFinish; });
    raw->Waiting();  // touches the queue, which must still be there
    gate.Record([&] { finished = true; });
  };
  // The first request blocks in the routine above, and the second is there only to show how far
  // the destructor has come.
  nt::IoRequest& running = NewRequest();
  nt::IoRequest& waiting = NewRequest();
  queue->Insert(running);
  queue->Insert(waiting);
  WaitStarted(1);
  std::thread destroyer([&] {
    queue.reset();
    gate.Record([&] { destroyed = true; });
  });
  // The destructor has completed the waiting request; it now waits for the start routine.
  ASSERT_TRUE(testwait::PollUntil([&] { return Outcome(waiting) == nt::STATUS_CANCELLED; }));
  // The start routine cannot return before mayFinish is set on the next line, so a destructor that
  // waits for it cannot be done yet.
  EXPECT_FALSE(gate.Read([&] { return destroyed; }));
  gate.Record([&] { mayFinish = true; });
  destroyer.join();
  EXPECT_TRUE(gate.Read([&] { return finished; }));
  running.Complete(nt::STATUS_SUCCESS);
}

TEST_F(DeviceQueueTest, ManyThreadsInsertingCancellingAndRemovingCompleteEveryRequestOnce) {
  // The driver finishes each request at once. Every request is then completed exactly once:
  // with success when it was started, cancelled or removed when it was not.
  driverStart = [&](nt::IoRequest& request) {
    // Both calls come from inside the start routine, so the queue has to accept StartNext while
    // that routine is still running.
    request.Complete(nt::STATUS_SUCCESS);
    queue->StartNext();
  };
  constexpr int kThreads = 4;
  constexpr int kPerThread = 300;
  // The 1200 requests are made before any thread starts, because NewRequest changes the deque
  // without a lock. Even ids go through fileA and odd ids through fileB.
  for (int i = 0; i < kThreads * kPerThread; ++i) NewRequest(i % 2 == 0 ? fileA.get() : fileB.get());
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      // Each thread inserts its own range, for example 300 to 599 for thread 1, so no request is
      // inserted twice.
      for (int i = t * kPerThread; i < (t + 1) * kPerThread; ++i) queue->Insert(requests[i]);
    });
  }
  threads.emplace_back([&] {
    // Cancels every third request, and may hit it before it is inserted, while it waits or after
    // it was started. The result is ignored because any of these is allowed.
    for (int i = 0; i < kThreads * kPerThread; i += 3) requests[i].Cancel();
  });
  threads.emplace_back([&] {
    for (int i = 0; i < 50; ++i) queue->RemoveByFile(fileB.get(), nt::STATUS_DELETE_PENDING);
  });
  for (std::thread& thread : threads) thread.join();
  // An entry appears in the map with a request's first completion, so equal sizes mean that each
  // request has ended at least once. Outcome then checks that none ended twice.
  ASSERT_TRUE(log.WaitUntil([&] { return completions.size() == requests.size(); }));
  // The last completion is logged before the StartNext that follows it, so the drain is needed
  // before the queue can be expected to be idle.
  dispatcher.Drain();

  const std::vector<std::uint64_t> startedIds = Started();
  std::vector<bool> wasStarted(requests.size(), false);
  for (const std::uint64_t id : startedIds) {
    ASSERT_FALSE(wasStarted[id]) << "request " << id << " started twice";
    wasStarted[id] = true;
  }
  for (const nt::IoRequest& request : requests) {
    const nt::NTSTATUS status = Outcome(request);
    if (wasStarted[request.id]) {
      EXPECT_EQ(status, nt::STATUS_SUCCESS) << request.id;
    } else {
      EXPECT_TRUE(status == nt::STATUS_CANCELLED || status == nt::STATUS_DELETE_PENDING) << request.id;
    }
  }
  EXPECT_FALSE(badStart);
  EXPECT_EQ(queue->Current(), nullptr);
  EXPECT_EQ(queue->Waiting(), 0u);
}

}  // namespace
