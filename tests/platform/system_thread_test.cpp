/*
 * Runs small routines on nt::SystemThread and checks the status Join gives back, the stop token
 * and the destructor. Routines write to the test's locals by reference. Those are read only after
 * Join, destruction or a wait on the notifier has ordered the write before the read.
 */
#include "platform/nt/system_thread.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "tests/platform/test_wait.h"

namespace {

TEST(SystemThread, RoutineRunsOnItsOwnThreadAndGivesItsStatus) {
  std::thread::id routineThread;
  nt::SystemThread thread([&](std::stop_token) {
    routineThread = std::this_thread::get_id();
    return nt::STATUS_UNSUCCESSFUL;
  });
  EXPECT_EQ(thread.Join(), nt::STATUS_UNSUCCESSFUL);
  EXPECT_EQ(thread.Join(), nt::STATUS_UNSUCCESSFUL) << "a second join gives it again";
  EXPECT_NE(routineThread, std::this_thread::get_id());
  EXPECT_NE(routineThread, std::thread::id{});
}

TEST(SystemThread, StopRequestEndsARoutineThatChecksIt) {
  testwait::Notifier notifier;
  bool running = false;
  nt::SystemThread thread([&](std::stop_token stop) {
    notifier.Record([&] { running = true; });
    // Sleeps until the stop request wakes it.
    std::mutex mutex;
    // The _any variant is needed because its wait takes a stop token. The predicate is always
    // false, so only a stop request ends the wait.
    std::condition_variable_any wake;
    std::unique_lock<std::mutex> lock(mutex);
    wake.wait(lock, stop, [] { return false; });
    return stop.stop_requested() ? nt::STATUS_CANCELLED : nt::STATUS_SUCCESS;
  });
  ASSERT_TRUE(notifier.WaitUntil([&] { return running; }));
  EXPECT_TRUE(thread.RequestStop());
  EXPECT_FALSE(thread.RequestStop()) << "requested already";
  EXPECT_EQ(thread.Join(), nt::STATUS_CANCELLED);
}

TEST(SystemThread, DestructionRequestsTheStopAndWaits) {
  // Declared outside the block so that it outlives the thread that writes it.
  bool stopped = false;
  {
    nt::SystemThread thread([&](std::stop_token stop) {
      while (!stop.stop_requested()) std::this_thread::yield();
      stopped = true;
      return nt::STATUS_SUCCESS;
    });
  }
  EXPECT_TRUE(stopped);
}

}  // namespace
