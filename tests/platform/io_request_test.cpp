#include "platform/nt/io_request.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>

namespace {

// A request that counts its completions and its cancel routine's runs; the cancel routine
// completes it with STATUS_CANCELLED, as a driver's does.
struct CountedRequest {
  CountedRequest() {
    request.onCompleted = [this](nt::IoRequest&) { ++completions; };
  }
  void SetCancellingRoutine() {
    request.SetCancelRoutine([this](nt::IoRequest& cancelled) {
      ++cancelRoutineRuns;
      cancelled.Complete(nt::STATUS_CANCELLED);
    });
  }
  nt::IoRequest request;
  std::atomic<int> completions{0};
  std::atomic<int> cancelRoutineRuns{0};
};

TEST(IoRequest, CompletesOnceAndKeepsTheFirstOutcome) {
  CountedRequest counted;
  nt::IoRequest& request = counted.request;
  EXPECT_FALSE(request.IsCompleted());
  EXPECT_TRUE(request.Complete(nt::STATUS_SUCCESS, 7));
  EXPECT_FALSE(request.Complete(nt::STATUS_CANCELLED, 0));
  EXPECT_TRUE(request.IsCompleted());
  EXPECT_EQ(request.status, nt::STATUS_SUCCESS);
  EXPECT_EQ(request.information, 7u);
  EXPECT_EQ(counted.completions, 1);
}

TEST(IoRequest, CancelCallsTheRoutineOnceAndOnlyWhileOneIsSet) {
  struct Case {
    const char* what;
    bool setRoutine;
    bool clearRoutineFirst;  // the driver takes the request back before the Cancel
    bool completeFirst;
    bool routineRuns;
    bool cancelledAfter;
  } cases[] = {
      {"routine set", true, false, false, true, true},
      {"no routine", false, false, false, false, true},
      {"routine taken back", true, true, false, false, true},
      {"completed", true, false, true, false, false},
  };
  for (const Case& c : cases) {
    CountedRequest counted;
    nt::IoRequest& request = counted.request;
    if (c.setRoutine) counted.SetCancellingRoutine();
    if (c.clearRoutineFirst) {
      EXPECT_TRUE(request.SetCancelRoutine({})) << c.what << ": gives back the routine";
    }
    if (c.completeFirst) request.Complete(nt::STATUS_SUCCESS);
    EXPECT_EQ(request.Cancel(), c.routineRuns) << c.what;
    EXPECT_FALSE(request.Cancel()) << c.what << ": a second Cancel finds no routine";
    EXPECT_EQ(counted.cancelRoutineRuns, c.routineRuns ? 1 : 0) << c.what;
    EXPECT_EQ(request.IsCancelled(), c.cancelledAfter) << c.what;
    EXPECT_EQ(request.IsCompleted(), c.routineRuns || c.completeFirst) << c.what;
    if (c.routineRuns) {
      EXPECT_EQ(request.status, nt::STATUS_CANCELLED) << c.what;
    }
    EXPECT_FALSE(request.SetCancelRoutine({})) << c.what << ": no routine is left behind";
  }
}

TEST(IoRequest, TheRequesterMayLetGoOfTheRequestWhenItCompletes) {
  // The request holds itself through its completion routine, as a sender that keeps a request
  // alive until its completion does; Complete must let go of it without touching it afterwards.
  auto request = std::make_shared<nt::IoRequest>();
  const std::weak_ptr<nt::IoRequest> watch = request;
  nt::NTSTATUS seen = nt::STATUS_PENDING;
  request->onCompleted = [keep = request, &seen](nt::IoRequest& done) { seen = done.status; };
  nt::IoRequest& raw = *request;
  request.reset();
  ASSERT_FALSE(watch.expired());
  EXPECT_TRUE(raw.Complete(nt::STATUS_SUCCESS));
  EXPECT_EQ(seen, nt::STATUS_SUCCESS);
  EXPECT_TRUE(watch.expired()) << "the completion routine kept the request alive";
}

TEST(IoRequest, ACancelRacingTheDriversTakeBackCompletesTheRequestOnce) {
  // The driver takes its held request back to complete it while the requester cancels it: one
  // side wins, and the request completes exactly once, with the winner's status.
  for (int round = 0; round < 2000; ++round) {
    CountedRequest counted;
    counted.SetCancellingRoutine();
    std::thread canceller([&] { counted.request.Cancel(); });
    if (counted.request.SetCancelRoutine({})) counted.request.Complete(nt::STATUS_SUCCESS);
    canceller.join();
    ASSERT_EQ(counted.completions, 1) << "round " << round;
    ASSERT_EQ(counted.request.status,
              counted.cancelRoutineRuns == 1 ? nt::STATUS_CANCELLED : nt::STATUS_SUCCESS)
        << "round " << round;
  }
}

}  // namespace
