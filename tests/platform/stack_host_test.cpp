#include "platform/host/stack_host.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/nt/dispatcher.h"
#include "stack/core/stack_frame.h"
#include "stack/core/timer_list.h"
#include "stack/hci/hci_constants.h"
#include "tests/platform/btsnoop_reader.h"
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

// The capture sees the packets whole, as they crossed the line: the stack's reader fetches the
// event below in two reads (header, then parameters), and the peer sends it in two pieces that
// do not match those reads.
TEST_F(StackHostPortTest, PacketsCrossingTheLineAreCaptured) {
  std::string folder = ::testing::TempDir() + "quenby-capture-XXXXXX";
  ASSERT_NE(::mkdtemp(folder.data()), nullptr);
  const std::string path = folder + "/line.btsnoop";
  ASSERT_FALSE(host.StartCapture(path));
  EXPECT_TRUE(host.Capturing());
  host.Start();
  ASSERT_EQ(peer->Read(4), ResetCommand());
  const Octets hardwareError = {kIndicatorEvent, kEvHardwareError, 0x01, 0x00};
  ASSERT_TRUE(peer->Write({hardwareError[0], hardwareError[1], hardwareError[2]}));
  ASSERT_TRUE(peer->Write({hardwareError[3]}));
  ASSERT_TRUE(notifier.WaitUntil([&] { return !stackErrors.empty(); }));
  host.Stop();
  ASSERT_FALSE(host.StopCapture());
  EXPECT_FALSE(host.Capturing());

  const testcapture::Capture capture = testcapture::ReadCapture(path);
  std::filesystem::remove_all(folder);
  ASSERT_TRUE(capture.headerValid);
  ASSERT_TRUE(capture.wellFormed);
  std::vector<Octets> sent, received;
  for (const testcapture::Record& record : capture.records) {
    (record.flags & testcapture::kFlagReceived ? received : sent).push_back(record.packet);
  }
  ASSERT_FALSE(sent.empty());
  EXPECT_EQ(sent.front(), ResetCommand());
  EXPECT_EQ(received, std::vector<Octets>{hardwareError});
}

TEST_F(StackHostPortTest, LocalNameIsCutTo99Octets) {
  host.SetLocalName(std::string(150, 'n'));
  host.Start();
  const std::string name = host.Enter([] { return std::string(StackLocalName()); });
  EXPECT_EQ(name, std::string(99, 'n'));
}

// ---- the order of Stop ----

// A host that knows which of the stack's blocks its port is writing from, and notes when such a
// block is freed while the port's write is still outstanding: the port would then send, or
// read, freed memory.
class WriteWatchingHost : public host::StackHost {
 public:
  using StackHost::StackHost;
  ~WriteWatchingHost() override { Stop(); }  // the overrides below use our members

  void* AllocateMemory(std::size_t size) override {
    void* block = StackHost::AllocateMemory(size);
    if (block != nullptr) sizes_[block] = size;
    return block;
  }
  void FreeMemory(void* block) override {
    if (auto it = sizes_.find(block); it != sizes_.end()) {
      const auto* begin = static_cast<const u8*>(block);
      if (writeSource_ >= begin && writeSource_ < begin + it->second) {
        writtenBlockFreed = true;
        if (Port().WriteOutstanding()) freedWhileWriting = true;
      }
      sizes_.erase(it);
    }
    StackHost::FreeMemory(block);
  }
  u16 LsWrite(u16 count, const u8* source) override {
    const u16 accepted = StackHost::LsWrite(count, source);
    if (accepted != 0) writeSource_ = source;
    return accepted;
  }
  bool PortWriteOutstanding() { return Port().WriteOutstanding(); }
  bool PortReadOutstanding() { return Port().ReadOutstanding(); }

  std::atomic<bool> writtenBlockFreed{false};
  std::atomic<bool> freedWhileWriting{false};

 private:
  // Touched only inside the stack, under its lock.
  std::unordered_map<void*, std::size_t> sizes_;
  const u8* writeSource_ = nullptr;
};

class StackHostStopOrderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dispatcher.Start();
    ASSERT_FALSE(host.Open(peer->Endpoint()));
    ASSERT_TRUE(peer->Connected());
    // Output stopped on the line (as by a flow-control stop): a write to it stays outstanding.
    line = ::open(peer->Endpoint().c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(line, 0);
    ASSERT_EQ(::tcflow(line, TCOOFF), 0);
  }
  void TearDown() override {
    if (line < 0) return;
    ::tcflow(line, TCOON);
    ::close(line);
  }

  nt::Dispatcher dispatcher;  // outlives the host
  WriteWatchingHost host{dispatcher};
  std::unique_ptr<testpeer::SerialPeer> peer = testpeer::MakePeer(testpeer::Kind::Pty);
  int line = -1;
};

// Stop must close the port, and wait for its cut-off write to complete, before the stack's
// shutdown frees the buffer that write reads from. Here the write of the controller's reset is
// held for good by the stopped line, so the buffer is freed while it is outstanding in every
// run whenever the shutdown comes first.
TEST_F(StackHostStopOrderTest, PortClosesBeforeTheStackFreesWhatItIsWriting) {
  host.Start();
  ASSERT_TRUE(host.PortWriteOutstanding()) << "the reset was not held by the stopped line";
  host.Stop();
  EXPECT_TRUE(host.writtenBlockFreed) << "the shutdown did not free the buffer being written";
  EXPECT_FALSE(host.freedWhileWriting) << "the stack freed the buffer while the port was still writing it";
}

// Octets that arrive while a write is outstanding may hold the controller's answer to that very
// write, so the stack hears of them only after the write's completion, whatever order the two
// completions take on the dispatcher. Here the stopped line holds the reset's write while an
// event arrives; the event reaches the stack once the line runs again.
TEST_F(StackHostStopOrderTest, OctetsReadWhileAWriteIsOutstandingWaitForItsCompletion) {
  testwait::Notifier notifier;
  std::vector<int> stackErrors;
  host.onStackError = [&](int code) { notifier.Record([&] { stackErrors.push_back(code); }); };
  host.Start();
  ASSERT_TRUE(host.PortWriteOutstanding()) << "the reset was not held by the stopped line";
  ASSERT_TRUE(peer->Write({kIndicatorEvent, kEvHardwareError, 0x01, 0x00}));
  // Read, and held back (no further read is started) or, wrongly, handed over already.
  ASSERT_TRUE(testwait::PollUntil([&] {
    return !host.PortReadOutstanding() || !notifier.Read([&] { return stackErrors.empty(); });
  })) << "the event was not read";
  dispatcher.Drain();
  EXPECT_TRUE(notifier.Read([&] { return stackErrors.empty(); })) << "handed over before the write completed";
  ASSERT_EQ(::tcflow(line, TCOON), 0);
  ASSERT_TRUE(notifier.WaitUntil([&] { return !stackErrors.empty(); })) << "never handed over";
  EXPECT_EQ(notifier.Read([&] { return stackErrors.front(); }), kStackErrorHardware);
  host.Stop();
}

}  // namespace
