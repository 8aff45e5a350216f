/*
 * Drives an I/O manager against a driver made of lambdas and checks each request's status,
 * completion and lifetime. The fixture registers an exclusive device, links COM5 to it and opens
 * one handle, which every test starts from. A test plugs its behaviour into readRoutine or
 * onCleanup, sends requests on that handle, and reads the outcome from completions, which the
 * requests' own callbacks fill. Create, clean-up and close requests are logged separately in
 * handleRequests, so their order can be compared.
 */
#include "platform/nt/io_manager.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include "platform/nt/device_queue.h"
#include "platform/nt/dispatcher.h"
#include "platform/nt/driver_object.h"
#include "platform/nt/object_name_space.h"
#include "tests/platform/test_wait.h"

namespace {

class IoManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(driver.CreateDevice({.name = "\\Device\\BTSerial4", .type = nt::FILE_DEVICE_SERIAL_PORT,
                                   .exclusive = true},
                                  device),
              nt::STATUS_SUCCESS);
    ASSERT_EQ(names.CreateSymbolicLink("\\DosDevices\\COM5", "\\Device\\BTSerial4"), nt::STATUS_SUCCESS);
    // Installed before the Open below, because opening already sends a create request to the
    // driver, and that request must be logged too.
    for (const nt::MajorFunction major : {nt::IRP_MJ_CREATE, nt::IRP_MJ_CLEANUP, nt::IRP_MJ_CLOSE}) {
      driver.SetMajorFunction(major, [this](nt::DeviceObject&, nt::IoRequest& request) {
        handleRequests.push_back({request.majorFunction, request.file});
        if (request.majorFunction == nt::IRP_MJ_CLEANUP && onCleanup) onCleanup(request);
        return request.status = nt::STATUS_SUCCESS;
      });
    }
    // Looks readRoutine up at each call, so a test may replace it after SetUp. It must be set
    // before a read is sent: calling an empty std::function throws.
    driver.SetMajorFunction(nt::IRP_MJ_READ, [this](nt::DeviceObject&, nt::IoRequest& request) {
      return readRoutine(request);
    });
    ASSERT_EQ(io.Open("\\\\.\\COM5", file), nt::STATUS_SUCCESS);
  }

  struct Completion {
    nt::NTSTATUS status;
    std::size_t information;
    std::thread::id thread;
  };
  // A read of `length` octets whose completions are recorded.
  std::shared_ptr<nt::IoRequest> NewRead(nt::MajorFunction major = nt::IRP_MJ_READ) {
    auto request = std::make_shared<nt::IoRequest>();
    request->majorFunction = major;
    // Length and id are arbitrary marks; a test checks that they are unchanged after the request
    // was served.
    request->length = 10;
    request->id = 77;
    // Runs on whichever thread completes the request, so the recorded thread id tells who that
    // was.
    request->onCompleted = [this](nt::IoRequest& done) {
      completed.Record([&] { completions.push_back({done.status, done.information, std::this_thread::get_id()}); });
    };
    return request;
  }
  // Returns a copy taken through the notifier, since completions may be recorded on another
  // thread.
  std::vector<Completion> Completions() {
    return completed.Read([&] { return completions; });
  }

  struct HandleRequest {
    nt::MajorFunction major;
    nt::FileObject* file;
    bool operator==(const HandleRequest&) const = default;
  };

  // Declared ahead of driver and io, which are both constructed from it; members are built in this
  // order and destroyed in reverse.
  nt::ObjectNameSpace names;
  nt::DriverObject driver{names, "\\Registry\\Machine\\System\\CurrentControlSet\\Services\\Quenby"};
  nt::DeviceObject* device = nullptr;
  nt::IoManager io{names};
  std::shared_ptr<nt::FileObject> file;
  std::vector<HandleRequest> handleRequests;
  std::function<void(nt::IoRequest&)> onCleanup;
  std::function<nt::NTSTATUS(nt::IoRequest&)> readRoutine;
  testwait::Notifier completed;
  std::vector<Completion> completions;
};

// The first routine both completes the request and returns a final status, which must still give
// one completion; the others leave completing to the I/O manager. The flush case needs no routine,
// as SetUp registers none for that major function.
TEST_F(IoManagerTest, ARequestFinishedByItsRoutineCompletesOnceWithTheRoutinesOutcome) {
  struct Case {
    const char* what;
    nt::MajorFunction major;
    std::function<nt::NTSTATUS(nt::IoRequest&)> routine;
    nt::NTSTATUS status;
    std::size_t information;
  } cases[] = {
      {"completes it at once", nt::IRP_MJ_READ,
       [](nt::IoRequest& request) {
         request.Complete(nt::STATUS_SUCCESS, 3);
         return nt::STATUS_SUCCESS;
       },
       nt::STATUS_SUCCESS, 3},
      {"returns a final status with a count", nt::IRP_MJ_READ,
       [](nt::IoRequest& request) {
         request.information = 2;
         // A warning status still carries its count: the completion must report 2 octets, not 0.
         return request.status = nt::STATUS_BUFFER_OVERFLOW;
       },
       nt::STATUS_BUFFER_OVERFLOW, 2},
      {"returns a failure", nt::IRP_MJ_READ, [](nt::IoRequest&) { return nt::STATUS_INVALID_PARAMETER; },
       nt::STATUS_INVALID_PARAMETER, 0},
      {"has no routine for it", nt::IRP_MJ_FLUSH_BUFFERS, nullptr, nt::STATUS_INVALID_DEVICE_REQUEST, 0},
  };
  for (const Case& c : cases) {
    completions.clear();
    readRoutine = c.routine;
    const std::shared_ptr<nt::IoRequest> request = NewRead(c.major);
    EXPECT_EQ(io.Send(*file, request), c.status) << c.what;
    ASSERT_EQ(Completions().size(), 1u) << c.what;
    EXPECT_EQ(Completions()[0].status, c.status) << c.what;
    EXPECT_EQ(Completions()[0].information, c.information) << c.what;
    EXPECT_EQ(request->file, file.get()) << c.what;
    EXPECT_EQ(request->length, 10u) << c.what << ": the sender's parameters stay";
    EXPECT_EQ(request->id, 77u) << c.what;
  }
}

TEST_F(IoManagerTest, APendingRequestLivesUntilItCompletesLaterOnAnotherThread) {
  nt::IoRequest* held = nullptr;
  readRoutine = [&](nt::IoRequest& request) {
    held = &request;
    return nt::STATUS_PENDING;
  };
  std::shared_ptr<nt::IoRequest> request = NewRead();
  const std::weak_ptr<nt::IoRequest> watch = request;
  // Moving the pointer gives up the test's only strong reference, so the weak one shows whether
  // the I/O manager holds its own.
  EXPECT_EQ(io.Send(*file, std::move(request)), nt::STATUS_PENDING);
  EXPECT_TRUE(Completions().empty());
  ASSERT_FALSE(watch.expired()) << "the sender let go, the I/O manager did not";

  std::thread::id completer;
  std::thread driverThread([&] {
    completer = std::this_thread::get_id();
    held->Complete(nt::STATUS_SUCCESS, 5);
  });
  // The join makes it sound to read completer and guarantees that the completion has been
  // recorded.
  driverThread.join();
  ASSERT_EQ(Completions().size(), 1u);
  EXPECT_EQ(Completions()[0].status, nt::STATUS_SUCCESS);
  EXPECT_EQ(Completions()[0].information, 5u);
  EXPECT_EQ(Completions()[0].thread, completer);
  EXPECT_TRUE(watch.expired()) << "nothing keeps a completed request";
}

TEST_F(IoManagerTest, AnExclusiveDeviceOpensAgainOnlyAfterCleanUpAndCloseOfItsHandle) {
  std::shared_ptr<nt::FileObject> second;
  EXPECT_EQ(io.Open("\\\\.\\COM5", second), nt::STATUS_ACCESS_DENIED);
  EXPECT_EQ(second, nullptr);
  io.Close(*file);
  // A single create is logged: the refused second open never reached the driver.
  EXPECT_EQ(handleRequests, (std::vector<HandleRequest>{{nt::IRP_MJ_CREATE, file.get()},
                                                        {nt::IRP_MJ_CLEANUP, file.get()},
                                                        {nt::IRP_MJ_CLOSE, file.get()}}));
  EXPECT_EQ(io.Open("\\\\.\\COM5", second), nt::STATUS_SUCCESS);
  // The first file object is still held here, so its address cannot have been reused for the
  // second.
  EXPECT_NE(second, file);
  io.Close(*second);
}

TEST_F(IoManagerTest, ADriverQueueEndsTheHandlesRequestsByCancelAndCleanUp) {
  // The driver as its port devices will be: reads wait in a queue, the one in progress is held
  // by the driver until its clean-up, which also takes the handle's waiting reads out.
  nt::Dispatcher dispatcher;
  dispatcher.Start();
  nt::IoRequest* inProgress = nullptr;
  // Of the three reads sent below, the first becomes inProgress and the other two wait.
  nt::DeviceQueue reads(dispatcher, [&](nt::IoRequest& request) { inProgress = &request; });
  readRoutine = [&](nt::IoRequest& request) { return reads.Insert(request); };
  // Takes the waiting reads out first, so none of this handle's is left to follow the one in
  // progress. Call returns only after its function has run, so all of them have completed before
  // the clean-up does.
  onCleanup = [&](nt::IoRequest& cleanup) {
    reads.RemoveByFile(cleanup.file);
    dispatcher.Call([&] {
      if (inProgress != nullptr && inProgress->file == cleanup.file) inProgress->Complete(nt::STATUS_CANCELLED);
    });
  };
  std::vector<std::weak_ptr<nt::IoRequest>> watches;
  std::shared_ptr<nt::IoRequest> cancelled;
  for (int i = 0; i < 3; ++i) {
    std::shared_ptr<nt::IoRequest> request = NewRead();
    watches.push_back(request);
    EXPECT_EQ(io.Send(*file, request), nt::STATUS_PENDING);
    if (i == 1) cancelled = request;
  }
  // Read 1 is still waiting, so cancelling it completes it at once and leaves reads 0 and 2 to the
  // clean-up: 1 + 2 = 3 completions.
  ASSERT_TRUE(cancelled->Cancel());
  EXPECT_EQ(Completions().size(), 1u);
  // Drops the test's own reference; otherwise the watch on this read could not expire.
  cancelled.reset();
  io.Close(*file);
  ASSERT_EQ(Completions().size(), 3u);
  for (const Completion& completion : Completions()) EXPECT_EQ(completion.status, nt::STATUS_CANCELLED);
  for (const std::weak_ptr<nt::IoRequest>& watch : watches) EXPECT_TRUE(watch.expired());
}

}  // namespace
