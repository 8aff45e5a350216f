#include "platform/host/stack_host.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "platform/nt/dispatcher.h"
#include "stack/core/stack_frame.h"
#include "stack/core/timer_list.h"
#include "stack/hci/hci_constants.h"
#include "tests/platform/serial_peer.h"
#include "tests/platform/test_wait.h"

namespace {

using namespace std::chrono_literals;
using Octets = std::vector<std::uint8_t>;

class TestHost : public host::StackHost {
 public:
  using StackHost::StackHost;
  using StackHost::Timers;
  bool PortReadOutstanding() { return Port().ReadOutstanding(); }
  bool PortWriteOutstanding() { return Port().WriteOutstanding(); }
};

class StackHostTest : public ::testing::Test {
 protected:
  StackHostTest() {
    dispatcher.Start();
    current = this;
  }
  ~StackHostTest() override { current = nullptr; }

  nt::Dispatcher dispatcher;  // outlives the host
  TestHost host{dispatcher};
  testwait::Notifier notifier;
  static StackHostTest* current;
};

StackHostTest* StackHostTest::current = nullptr;

// ---- timers: the stack's timer lists on the host's kernel timers ----

class StackHostTimerTest : public StackHostTest {
 protected:
  void SetUp() override {
    host.SetSecondLength(1ms);
    host.Enter([&] { InitTimerList(&list, &Expired); });
  }
  void TearDown() override {
    host.Enter([&] {
      TimerClearList(&list);
      ShutdownBTTimers();  // frees the recycled elements
    });
  }
  // The list's routine: records the element's id; an element with `clears` set clears that id.
  static void Expired(TTimerHandleStruct* element) {
    StackHostTimerTest& test = *static_cast<StackHostTimerTest*>(current);
    test.notifier.Record([&] { test.fired.push_back(element->id); });
    if (element->value != 0) TimerClearID(&test.list, element->value);
  }
  TTimerHandleStruct* Start(u32 seconds, u32 id, u32 clears = 0) {
    TTimerHandleStruct* element = NewTimer(&list, seconds);
    element->id = id;
    element->value = clears;
    return element;
  }
  bool HostTimersAllFree() {
    return testwait::PollUntil([&] { return host.Timers().Free() == host.Timers().Allocated(); });
  }
  // Length of the stack's free list, counting at most 10 (a twice-freed element loops).
  static int FreeElements() {
    int n = 0;
    for (TTimerHandleStruct* e = Timers().th_free_list; e != nullptr && n < 10; e = e->next) ++n;
    return n;
  }
  std::vector<u32> Fired() {
    return notifier.Read([&] { return fired; });
  }

  TTimerHandleListStruct list{};
  std::vector<u32> fired;
};

TEST_F(StackHostTimerTest, ElementExpiresOnceAndIsRecycled) {
  TTimerHandleStruct* element = host.Enter([&] { return Start(2, 7); });
  ASSERT_TRUE(notifier.WaitUntil([&] { return !fired.empty(); }));
  ASSERT_TRUE(HostTimersAllFree());
  dispatcher.Drain();
  EXPECT_EQ(Fired(), (std::vector<u32>{7}));
  host.Enter([&] {
    EXPECT_EQ(list.First(), nullptr);
    EXPECT_EQ(Timers().th_free_list, element) << "the element went back to the stack's free list";
  });
}

// Two elements due together; whichever expires first clears the other, which must then never
// be reported, whether its host timer was still pending or its expiry was waiting for the lock.
TEST_F(StackHostTimerTest, ElementClearedInsideAnotherExpiryIsNeverReported) {
  host.Enter([&] {
    Start(1, 1, 2);
    Start(1, 2, 1);
  });
  ASSERT_TRUE(notifier.WaitUntil([&] { return !fired.empty(); }));
  ASSERT_TRUE(HostTimersAllFree());
  dispatcher.Drain();
  EXPECT_EQ(Fired().size(), 1u);
  host.Enter([&] { EXPECT_EQ(list.First(), nullptr); });
}

TEST_F(StackHostTimerTest, ElementClearedWhileItsExpiryIsQueuedIsNeverReported) {
  bool underWay = false;
  host.Timers().onExpiryUnderWay = [&] { notifier.Record([&] { underWay = true; }); };
  host.Enter([&] {
    TTimerHandleStruct* element = Start(1, 9);
    // Inside the stack (holding its lock) until the host timer has expired and its deferred call
    // waits for the lock; then the stack clears the element.
    ASSERT_TRUE(notifier.WaitUntil([&] { return underWay; }));
    TimerClear(element);
  });
  ASSERT_TRUE(HostTimersAllFree());
  dispatcher.Drain();
  EXPECT_TRUE(Fired().empty());
  // Reporting the freed element would also have put it on the free list a second time.
  host.Enter([&] { EXPECT_EQ(FreeElements(), 1); });
}

TEST_F(StackHostTimerTest, StopCancelsTimersLeftRunning) {
  host.SetSecondLength(60000ms);
  host.Start();  // no port: the stack starts, its writes go nowhere
  host.Enter([&] { Start(1, 5); });
  host.Stop();
  EXPECT_EQ(host.Timers().Free(), host.Timers().Allocated());
  EXPECT_TRUE(Fired().empty());
}

// ---- the lower serial port ----

class StackHostPortTest : public StackHostTest {
 protected:
  void SetUp() override {
    peer = testpeer::MakePeer(testpeer::Kind::Pty);
    host.onStackError = [&](int code) { notifier.Record([&] { stackErrors.push_back(code); }); };
    ASSERT_FALSE(host.Open(peer->Endpoint()));
    ASSERT_TRUE(peer->Connected());
  }
  static Octets ResetCommand() {
    return {kIndicatorCommand, kOpReset & 0xFF, kOpReset >> 8, 0x00};
  }

  std::unique_ptr<testpeer::SerialPeer> peer;
  std::vector<int> stackErrors;
};

TEST_F(StackHostPortTest, BytesWrittenByTheStackReachThePort) {
  host.Start();
  EXPECT_EQ(peer->Read(4), ResetCommand());
}

TEST_F(StackHostPortTest, BytesFromThePortReachTheStack) {
  host.Start();
  ASSERT_EQ(peer->Read(4), ResetCommand());
  // A Hardware Error event, cut in two: the stack reports it to the host table.
  ASSERT_TRUE(peer->Write({kIndicatorEvent, kEvHardwareError}));
  ASSERT_TRUE(peer->Write({0x01, 0x00}));
  ASSERT_TRUE(notifier.WaitUntil([&] { return !stackErrors.empty(); }));
  EXPECT_EQ(notifier.Read([&] { return stackErrors.front(); }), kStackErrorHardware);
}

// The stack shuts down (here by a direct call) while its read is outstanding: the octets that
// then arrive are not handed to it, so the event below is never interpreted.
TEST_F(StackHostPortTest, ReadCompletingAfterTheStackShutDownDoesNotEnterIt) {
  host.Start();
  ASSERT_EQ(peer->Read(4), ResetCommand());
  // Not while a write is outstanding: the port still reads from the buffer the shutdown frees
  // (Stop closes the port first for that reason). Inside the stack no new write can start.
  ASSERT_TRUE(testwait::PollUntil([&] {
    return host.Enter([&] {
      if (host.PortWriteOutstanding()) return false;
      BT_Shutdown();
      return true;
    });
  }));
  ASSERT_TRUE(peer->Write({kIndicatorEvent, kEvHardwareError, 0x01, 0x00}));
  // The read completes with those octets; the completion is done once the port is idle again.
  ASSERT_TRUE(testwait::PollUntil([&] { return !host.PortReadOutstanding(); }));
  dispatcher.Drain();
  EXPECT_TRUE(notifier.Read([&] { return stackErrors.empty(); }));
}

TEST_F(StackHostPortTest, StopIsSafeTwiceAndTheStackRestarts) {
  host.Start();
  ASSERT_EQ(peer->Read(4), ResetCommand());
  host.Stop();  // with the transport's read pending
  host.Stop();
  EXPECT_FALSE(host.Started());
  host.Enter([&] { EXPECT_FALSE(Frame().StackInitialized); });
  ASSERT_FALSE(host.Open(peer->Endpoint()));
  host.Start();
  // After what remains of the first start's commands, the fresh start resets the controller.
  EXPECT_TRUE(peer->ReadUntil(ResetCommand()));
}

TEST_F(StackHostPortTest, WriteNeedsAnOpenPortAndOctets) {
  const u8 octets[] = {1, 2, 3};
  EXPECT_EQ(host.Enter([&] { return host.LsWrite(0, octets); }), 0);
  host.Stop();  // closes the port
  EXPECT_EQ(host.Enter([&] { return host.LsWrite(3, octets); }), 0);
}

TEST_F(StackHostPortTest, LocalNameIsCutTo99Octets) {
  host.SetLocalName(std::string(150, 'n'));
  host.Start();
  const std::string name = host.Enter([] { return std::string(StackLocalName()); });
  EXPECT_EQ(name, std::string(99, 'n'));
}

}  // namespace
