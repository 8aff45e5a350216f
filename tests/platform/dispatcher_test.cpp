/*
 * Checks the thread that runs posted calls one after another. Post queues a call and returns, Call
 * waits for the result, and Drain is what lets a test read the variables its posted calls wrote
 * without a lock. Start and Stop can alternate, and queued calls are kept in between.
 */
#include "platform/nt/dispatcher.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <thread>
#include <vector>

namespace {

TEST(Dispatcher, PostedCallsRunInOrderOnTheDispatcherThread) {
  nt::Dispatcher dispatcher;
  dispatcher.Start();
  std::vector<int> order;
  bool allOnDispatcher = true;
  for (int i = 1; i <= 3; ++i) {
    // The loop variable is copied, as the call may run after the loop has moved on.
    dispatcher.Post([&, i] {
      order.push_back(i);
      allOnDispatcher = allOnDispatcher && dispatcher.OnDispatcherThread();
    });
  }
  dispatcher.Drain();
  EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
  EXPECT_TRUE(allOnDispatcher);
  EXPECT_FALSE(dispatcher.OnDispatcherThread());
}

TEST(Dispatcher, CallReturnsTheResultOrRethrows) {
  nt::Dispatcher dispatcher;
  dispatcher.Start();
  EXPECT_EQ(dispatcher.Call([&] { return dispatcher.OnDispatcherThread() ? 42 : -1; }), 42);
  EXPECT_THROW(dispatcher.Call([]() -> int { throw std::runtime_error("failed"); }), std::runtime_error);
  EXPECT_EQ(dispatcher.Call([] { return 7; }), 7) << "a throwing call must not end the dispatcher";
}

TEST(Dispatcher, CallOnTheDispatcherThreadRunsAtOnce) {
  nt::Dispatcher dispatcher;
  dispatcher.Start();
  // Queuing the inner call would make the thread wait for itself; run in place it gives 5, and the
  // outer call 6.
  const int result = dispatcher.Call([&] { return dispatcher.Call([] { return 5; }) + 1; });
  EXPECT_EQ(result, 6);
}

TEST(Dispatcher, CallsQueuedWhileStoppedRunAfterTheNextStart) {
  nt::Dispatcher dispatcher;
  // Waiting for a thread that was not started could not end, so Call throws instead.
  EXPECT_THROW(dispatcher.Call([] {}), std::logic_error);
  dispatcher.Start();
  dispatcher.Stop();
  dispatcher.Stop();  // twice is harmless
  bool ran = false;
  dispatcher.Post([&] { ran = true; });
  dispatcher.Start();
  dispatcher.Drain();
  EXPECT_TRUE(ran);
}

}  // namespace
