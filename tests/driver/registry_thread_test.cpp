// The registry thread: requests performed strictly in the order queued, each with its result
// handed to its completion; a bounded queue that refuses rather than waits; and a stop that
// still performs what was queued before it.
#include "driver/host/registry_thread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "platform/nt/registry_nt_status.h"
#include "tests/platform/test_wait.h"
#include "tests/registry/temp_store.h"

namespace {

using Octets = std::vector<std::uint8_t>;
using driver::ThreadRegistry;

const std::string kSoftware = "\\Registry\\Machine\\Software";

struct Completed {
  int tag;
  nt::NTSTATUS status;
  Octets data;
};

class RegistryThreadTest : public registry_test::TempStoreTest {
 protected:
  void SetUp() override {
    TempStoreTest::SetUp();
    if (HasFatalFailure()) return;
    registry = std::make_unique<ThreadRegistry>(*store_);
  }
  void TearDown() override {
    Release();
    registry.reset();
  }

  // A completion that records its tag, the status and the data it was handed.
  driver::RegistryCompletion Recorder(int tag) {
    return [this, tag](nt::NTSTATUS status, std::span<const std::uint8_t> data) {
      notifier.Record([&] { completed.push_back({tag, status, Octets(data.begin(), data.end())}); });
    };
  }
  bool WaitForCompletions(std::size_t n) {
    return notifier.WaitUntil([&] { return completed.size() >= n; });
  }
  std::vector<Completed> Completions() {
    return notifier.Read([&] { return completed; });
  }

  // Holds the thread in the next request it takes, until Release.
  void Hold() {
    registry->beforeEachRequest = [this, go = release.get_future().share()] {
      notifier.Record([&] { holding = true; });
      go.wait();
    };
  }
  bool Held() {
    return notifier.WaitUntil([&] { return holding; });
  }
  void Release() {
    if (!released) release.set_value();
    released = true;
  }

  std::unique_ptr<ThreadRegistry> registry;
  testwait::Notifier notifier;
  std::vector<Completed> completed;
  bool holding = false;
  std::promise<void> release;
  bool released = false;
};

TEST_F(RegistryThreadTest, RequestsArePerformedInOrderWithTheirResults) {
  const std::string key = kSoftware + "\\Maker\\Product";
  const Octets data{1, 2, 3};
  Hold();  // everything is queued before the first is performed
  ASSERT_TRUE(registry->QueryValueBinary(key, "Value", Recorder(0)));
  ASSERT_TRUE(registry->WriteValue(key, "Value", data, Recorder(1)));
  ASSERT_TRUE(registry->QueryValueBinary(key, "Value", Recorder(2)));
  ASSERT_TRUE(registry->DeleteValue(key, "Value", Recorder(3)));
  ASSERT_TRUE(registry->QueryValueBinary(key, "Value", Recorder(4)));
  ASSERT_TRUE(registry->DeleteValue(key, "Value", Recorder(5)));
  Release();
  ASSERT_TRUE(WaitForCompletions(6));

  const std::vector<Completed> got = Completions();
  const struct {
    nt::NTSTATUS status;
    Octets data;
  } expected[] = {
      {nt::STATUS_OBJECT_NAME_NOT_FOUND, {}},  // not written yet
      {nt::STATUS_SUCCESS, {}},
      {nt::STATUS_SUCCESS, data},
      {nt::STATUS_SUCCESS, {}},
      {nt::STATUS_OBJECT_NAME_NOT_FOUND, {}},  // deleted
      {nt::STATUS_OBJECT_NAME_NOT_FOUND, {}},  // deleted already
  };
  ASSERT_EQ(got.size(), std::size(expected));
  for (std::size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i].tag, static_cast<int>(i));
    EXPECT_EQ(got[i].status, expected[i].status) << i;
    EXPECT_EQ(got[i].data, expected[i].data) << i;
  }
}

TEST_F(RegistryThreadTest, WriteCreatesEveryMissingKeyOfItsPath) {
  ASSERT_TRUE(registry->WriteValue(kSoftware + "\\A\\B\\C", "Value", Octets{7}, Recorder(0)));
  ASSERT_TRUE(WaitForCompletions(1));
  EXPECT_EQ(Completions()[0].status, nt::STATUS_SUCCESS);
  registry::Value value;
  ASSERT_EQ(store_->GetValue(Machine("Software\\A\\B\\C"), "Value", value), registry::Status::Success);
  EXPECT_EQ(value.type, registry::ValueType::Binary);
  EXPECT_EQ(value.data, Octets{7});
}

// A path one character too long is refused whole: cut to the longest length it would name
// another key, the one its first 149 characters spell.
TEST_F(RegistryThreadTest, KeyPathLongerThanTheLimitFailsAndTouchesNoOtherKey) {
  const std::string prefix = kSoftware + "\\";
  const std::string longest = prefix + std::string(ThreadRegistry::kMaxKeyPathLength - prefix.size(), 'K');
  const std::string tooLong = longest + "K";
  ASSERT_EQ(longest.size(), 149u);
  ASSERT_EQ(store_->CreateKey(Machine("Software")), registry::Status::Success);

  ASSERT_TRUE(registry->WriteValue(tooLong, "Value", Octets{1}, Recorder(0)));
  ASSERT_TRUE(registry->QueryValueBinary(tooLong, "Value", Recorder(1)));
  ASSERT_TRUE(registry->DeleteValue(tooLong, "Value", Recorder(2)));
  ASSERT_TRUE(WaitForCompletions(3));
  for (const Completed& c : Completions()) EXPECT_EQ(c.status, driver::STATUS_NAME_TOO_LONG) << c.tag;
  std::vector<std::string> subkeys;
  ASSERT_EQ(store_->EnumerateSubkeys(Machine("Software"), subkeys), registry::Status::Success);
  EXPECT_TRUE(subkeys.empty());

  ASSERT_TRUE(registry->WriteValue(longest, "Value", Octets{1}, Recorder(3)));
  ASSERT_TRUE(WaitForCompletions(4));
  EXPECT_EQ(Completions()[3].status, nt::STATUS_SUCCESS) << "149 characters are allowed";
}

TEST_F(RegistryThreadTest, FullQueueRefusesAndNeverCallsTheRefusedCompletion) {
  Hold();
  ASSERT_TRUE(registry->DeleteValue(kSoftware, "none", Recorder(-1)));
  ASSERT_TRUE(Held());  // the first request is out of the queue, on the thread
  for (int i = 0; i < static_cast<int>(ThreadRegistry::kFifoSize); ++i) {
    ASSERT_TRUE(registry->DeleteValue(kSoftware, "none", Recorder(i))) << i;
  }
  bool refusedCalled = false;
  EXPECT_FALSE(registry->WriteValue(kSoftware, "Refused", Octets{1},
                                    [&](nt::NTSTATUS, std::span<const std::uint8_t>) { refusedCalled = true; }));
  Release();
  registry.reset();  // performs everything queued
  EXPECT_EQ(Completions().size(), ThreadRegistry::kFifoSize + 1);
  EXPECT_FALSE(refusedCalled);
  registry::Value value;
  EXPECT_EQ(store_->GetValue(Machine("Software"), "Refused", value), registry::Status::NotFound);
}

// The stop comes while the thread is held in a request with more queued behind it: all of them
// are still performed.
TEST_F(RegistryThreadTest, StoppingPerformsWhatIsQueued) {
  constexpr int kQueued = 10;
  ThreadRegistry* raw = registry.get();
  std::atomic<bool> allQueued{false};
  bool stopSeen = false;
  // The thread's first request waits until the stop has begun, which it sees as refusals.
  registry->beforeEachRequest = [raw, &allQueued, &stopSeen] {
    while (!allQueued.load()) std::this_thread::yield();
    while (!stopSeen) {
      stopSeen = !raw->DeleteValue(kSoftware, "none");
      if (!stopSeen) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  };
  for (int i = 0; i < kQueued; ++i) {
    ASSERT_TRUE(registry->WriteValue(kSoftware, "Value" + std::to_string(i), Octets{static_cast<std::uint8_t>(i)},
                                     Recorder(i)));
  }
  allQueued.store(true);
  registry.reset();
  EXPECT_TRUE(stopSeen);
  const std::vector<Completed> got = Completions();
  ASSERT_EQ(got.size(), static_cast<std::size_t>(kQueued));
  for (int i = 0; i < kQueued; ++i) {
    EXPECT_EQ(got[i].tag, i);
    EXPECT_EQ(got[i].status, nt::STATUS_SUCCESS);
    registry::Value value;
    EXPECT_EQ(store_->GetValue(Machine("Software"), "Value" + std::to_string(i), value), registry::Status::Success);
  }
}

}  // namespace
