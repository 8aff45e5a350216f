// The virtual COMM layer between two stacks on the in-memory controller pair: ports of A open
// links to a server channel B listens on, and the hosts' port functions see the events and data.
#include <algorithm>
#include <cstdint>
#include <vector>

#include <gtest/gtest.h>

#include "stack/core/stack_frame.h"
#include "stack/l2cap/l2cap.h"
#include "stack/rfcomm/rfcomm_records.h"
#include "stack/stack_instance.h"
#include "stack/vcomm/vcomm.h"
#include "tests/support/controller_pair.h"
#include "tests/support/l2cap_recorder.h"

namespace {

constexpr u8 kServerChannel = 1;
constexpr u8 kPortA = 3;
constexpr u8 kPortB = 5;

class VcommPair : public ControllerPairTest {
 protected:
  void SetUp() override {
    ControllerPairTest::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_TRUE(pair.b.Enter([] { return HtRegisterResponder(kPortB, kPsmRfcomm, kServerChannel); }));
  }
  void Connect() {
    const BD_ADDR to = pair.AddressOf(kSideB);
    ASSERT_TRUE(pair.a.Enter([&] { return HtCreateCon(kPortA, &to, kPsmRfcomm, kServerChannel, 0, 1, 0, 1, false, false); }));
    ASSERT_TRUE(pair.Run());
    ASSERT_EQ(pair.a.PortEventsOf(kPortA), "C");
    ASSERT_EQ(pair.b.PortEventsOf(kPortB), "C");
    pair.a.portEvents.clear();
    pair.b.portEvents.clear();
  }
  u16 Write(FakeHost& host, u8 port, const std::vector<u8>& data) {
    return host.Enter([&] { return HtWrite(port, static_cast<u16>(data.size()), data.data()); });
  }
  std::vector<u8> Read(FakeHost& host, u8 port, u16 maximum) {
    std::vector<u8> out(maximum);
    out.resize(host.Enter([&] { return HtRead(port, maximum, out.data()); }));
    return out;
  }
  TvCOMMStateEnum StateOf(FakeHost& host, u8 port) {
    return host.Enter([&] {
      const TvCOMM* entry = vCOMMPtr(port);
      return entry != nullptr ? entry->state : vCOMMFree;
    });
  }
  int LastError(FakeHost& host) { return host.Enter([] { return MiGetLastError(); }); }
};

TEST_F(VcommPair, TableHoldsEightEntriesOneOfThemTheControlChannel) {
  pair.a.Enter([] {
    EXPECT_NE(vCOMMPtr(kControlPort), nullptr);
    EXPECT_EQ(vCOMMPtr(kControlPort)->state, vCOMMConnected);
    for (u8 port = 1; port <= 7; ++port) EXPECT_NE(AddvCOMM(port, vCOMMConnecting, nullptr), nullptr);
    EXPECT_EQ(AddvCOMM(8, vCOMMConnecting, nullptr), nullptr);
    EXPECT_EQ(MiGetLastError(), kHtErrorTableFull);
    EXPECT_TRUE(DelvCOMM(7, true));
    EXPECT_EQ(AddvCOMM(kControlPort, vCOMMConnecting, nullptr), nullptr);
    EXPECT_EQ(MiGetLastError(), kHtErrorPortInUse);
    EXPECT_TRUE(DelvCOMM(3, true));
    EXPECT_EQ(vCOMMPtr(4)->port, 4) << "the table stays dense";
    for (u8 port : {1, 2, 4, 5, 6}) DelvCOMM(port, true);
  });
}

TEST_F(VcommPair, WriteSendsOneFrameAndWaitsForItToBeSent) {
  Connect();
  const std::vector<u8> data = Pattern(1000, 1);
  const u16 frame = pair.a.Enter([] { return RfGetOptimumWriteSize(HtGetRFCOMMHandle(kPortA)); });
  ASSERT_GT(frame, 0);
  ASSERT_LT(frame, 1000);
  EXPECT_EQ(Write(pair.a, kPortA, data), frame);
  EXPECT_EQ(Write(pair.a, kPortA, data), 0);
  EXPECT_EQ(LastError(pair.a), kHtErrorWriteBusy);
  ASSERT_TRUE(pair.Run());
  EXPECT_EQ(pair.a.PortEventsOf(kPortA), "W");
  ASSERT_EQ(pair.b.dataOffered.size(), 1u);
  EXPECT_EQ(pair.b.dataOffered[0].second, std::vector<u8>(data.begin(), data.begin() + frame));
  EXPECT_EQ(Write(pair.a, kPortA, {}), 0) << "nothing to write";
  EXPECT_EQ(Write(pair.a, 42, data), 0);
  EXPECT_EQ(LastError(pair.a), kHtErrorNoEntry);
}

// A write the stack has no buffer for is refused with its own error, not with whatever error came
// before (a stale "busy" or "suspended" would make the port wait for a report that never comes).
TEST_F(VcommPair, WriteWithoutABufferSaysSo) {
  Connect();
  ASSERT_EQ(Write(pair.a, kPortA, Pattern(10, 6)), 10);
  EXPECT_EQ(Write(pair.a, kPortA, Pattern(10, 6)), 0);
  ASSERT_EQ(LastError(pair.a), kHtErrorWriteBusy);
  ASSERT_TRUE(pair.Run());
  ASSERT_EQ(pair.a.PortEventsOf(kPortA), "W");
  pair.a.FailAllAllocations();
  EXPECT_EQ(Write(pair.a, kPortA, Pattern(10, 7)), 0);
  EXPECT_EQ(LastError(pair.a), kStackErrorNoMemory);
  pair.a.FailAllocation(0);
  EXPECT_EQ(StateOf(pair.a, kPortA), vCOMMConnected);
  EXPECT_EQ(Write(pair.a, kPortA, Pattern(10, 8)), 10) << "the port writes again once memory is there";
  ASSERT_TRUE(pair.Run());
}

// The last credit goes with a frame, and credits come back before that frame is reported
// sent: the port may write again, but the device hears "written" once, when the frame has gone,
// never for a frame still on its way (which a lost link would take with it).
TEST_F(VcommPair, CreditsBackBeforeTheFrameIsSentReportItSentOnce) {
  Connect();
  pair.a.Enter([] { HtGetRFCOMMHandle(kPortA)->txCredits = 1; });
  ASSERT_EQ(Write(pair.a, kPortA, Pattern(10, 4)), 10);
  ASSERT_EQ(StateOf(pair.a, kPortA), vCOMMSuspended) << "the last credit did not hold the port";
  pair.a.Enter([] {
    _TDLCI* link = HtGetRFCOMMHandle(kPortA);
    link->txCredits = 5;  // as a credit frame from B gives them
    link->callbacks->Suspend(link->port, false);
  });
  EXPECT_EQ(StateOf(pair.a, kPortA), vCOMMConnected);
  EXPECT_EQ(pair.a.PortEventsOf(kPortA), "") << "told written while the frame was still on its way";
  ASSERT_TRUE(pair.Run());
  EXPECT_EQ(pair.a.PortEventsOf(kPortA), "W");
  EXPECT_EQ(Write(pair.a, kPortA, Pattern(10, 5)), 10);
}

// B reconfigures the open channel under the link to take no more than the smallest MTU: A's
// frames, sized when the link was negotiated, no longer fit, and L2CAP refuses every one. That
// is no flow control that a credit or the remote would lift: the write is refused with its own
// error and the port is not left suspended, waiting for a resumption that never comes.
TEST_F(VcommPair, FrameTheChannelBelowRefusesFailsTheWriteInsteadOfSuspendingThePort) {
  Connect();
  pair.b.Enter([] {
    TUsedCIDs* channel = FindCID(HtGetRFCOMMHandle(kPortB)->mux->lcid);
    channel->localMTU = kL2MinimumMtu;
    LP_EmptyConfigureRequest(channel);
  });
  ASSERT_TRUE(pair.Run());
  const u16 peerMtu = pair.a.Enter([] {
    const TUsedCIDs* channel = FindCID(HtGetRFCOMMHandle(kPortA)->mux->lcid);
    return channel != nullptr && channel->state == ChOpen ? channel->peerMTU : 0;
  });
  ASSERT_EQ(peerMtu, kL2MinimumMtu) << "the channel was not reconfigured";
  ASSERT_GT(pair.a.Enter([] { return RfGetOptimumWriteSize(HtGetRFCOMMHandle(kPortA)); }), kL2MinimumMtu);

  EXPECT_EQ(Write(pair.a, kPortA, Pattern(1000, 2)), 0);
  EXPECT_EQ(LastError(pair.a), kHtErrorChannelRefused);
  EXPECT_EQ(StateOf(pair.a, kPortA), vCOMMConnected) << "suspended: the port waits for a resumption that never comes";
  ASSERT_TRUE(pair.Run());
  EXPECT_EQ(pair.a.PortEventsOf(kPortA), "");
}

TEST_F(VcommPair, PartialReadsLeaveTheRestOfTheFrameQueued) {
  Connect();
  ASSERT_EQ(Write(pair.a, kPortA, Pattern(100, 7)), 100);
  ASSERT_TRUE(pair.Run());
  EXPECT_EQ(Read(pair.b, kPortB, 10), Pattern(10, 7));
  EXPECT_EQ(pair.b.Enter([] { return HtNbrOfBytesInReceiveQ(kPortB); }), 90u);
  EXPECT_EQ(Read(pair.b, kPortB, 200), Pattern(90, 17));
  EXPECT_EQ(pair.b.Enter([] { return HtNbrOfBytesInReceiveQ(kPortB); }), 0u);
  EXPECT_TRUE(Read(pair.b, kPortB, 10).empty());
}

// A reader that does not read holds the writer back; reading whole frames lets it go on, and
// nothing is lost or reordered.
TEST_F(VcommPair, SlowReaderHoldsTheWriterBackAndLosesNothing) {
  Connect();
  const std::vector<u8> stream = Pattern(300000, 3);
  std::size_t sent = 0;
  std::vector<u8> received;
  bool heldBack = false;
  for (int round = 0; round < 100000 && received.size() < stream.size(); ++round) {
    if (sent < stream.size() && StateOf(pair.a, kPortA) == vCOMMConnected) {
      const std::size_t piece = std::min<std::size_t>(stream.size() - sent, 4096);
      const std::vector<u8> rest(stream.begin() + static_cast<long>(sent), stream.begin() + static_cast<long>(sent + piece));
      sent += Write(pair.a, kPortA, rest);
      if (StateOf(pair.a, kPortA) == vCOMMSuspended) heldBack = true;  // no credit left
    }
    ASSERT_TRUE(pair.Run());
    // B reads only every two hundredth round.
    if (round % 200 == 199) {
      for (std::vector<u8> piece = Read(pair.b, kPortB, 500); !piece.empty(); piece = Read(pair.b, kPortB, 500)) {
        received.insert(received.end(), piece.begin(), piece.end());
      }
      ASSERT_TRUE(pair.Run());
    }
  }
  EXPECT_TRUE(heldBack) << "the writer was never held back by the reader";
  EXPECT_EQ(received, stream);
}

// The running digest of a stream, so that megabytes can be compared without keeping them.
struct StreamDigest {
  std::uint64_t hash = 14695981039346656037ull;  // FNV-1a
  std::size_t length = 0;
  void Add(const u8* data, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) hash = (hash ^ data[i]) * 1099511628211ull;
    length += n;
  }
  bool operator==(const StreamDigest&) const = default;
};

// The octet at `position` of a side's stream: it changes with the position, so a lost, doubled
// or reordered piece changes the digest.
u8 StreamOctet(std::size_t position, u8 seed) { return static_cast<u8>((position * 131 + position / 251 + seed) & 0xFF); }

StreamDigest DigestOf(std::size_t length, u8 seed) {
  StreamDigest digest;
  for (std::size_t i = 0; i < length; ++i) {
    const u8 octet = StreamOctet(i, seed);
    digest.Add(&octet, 1);
  }
  return digest;
}

// A sending side of the two-way stream: writes its next piece whenever the port takes one.
struct StreamSender {
  u8 port;
  u8 seed;
  std::size_t total;
  std::size_t sent = 0;
  std::vector<u8> piece;
  void WriteNext(FakeHost& host) {
    if (sent == total) return;
    piece.resize(std::min<std::size_t>(total - sent, 4096));
    for (std::size_t i = 0; i < piece.size(); ++i) piece[i] = StreamOctet(sent + i, seed);
    sent += host.Enter([&] { return HtWrite(port, static_cast<u16>(piece.size()), piece.data()); });
  }
};

void ReadAll(FakeHost& host, u8 port, std::vector<u8>& buffer, StreamDigest& into) {
  for (;;) {
    const u16 n = host.Enter([&] { return HtRead(port, static_cast<u16>(buffer.size()), buffer.data()); });
    if (n == 0) return;
    into.Add(buffer.data(), n);
  }
}

// 10 MB each way at the same time. A's device reads what arrives at once; B's reader reads in
// bursts and pauses between them, so credit flow holds A back again and again. With
// `controllerStalls`, B's stack also stops reading its controller for long stretches: A's
// controller buffers stay full and every queue below RFCOMM fills up. Both sides must receive
// exactly the octets sent, in order.
class VcommTwoWayStream : public VcommPair, public ::testing::WithParamInterface<bool> {};

TEST_P(VcommTwoWayStream, TenMegabytesEachWayArriveExactly) {
  const bool controllerStalls = GetParam();
  constexpr std::size_t kTotal = 10 * 1000 * 1000;
  Connect();
  StreamSender fromA{kPortA, 0x11, kTotal, 0, {}};
  StreamSender fromB{kPortB, 0x5A, kTotal, 0, {}};
  StreamDigest atA, atB;
  std::vector<u8> readBuffer(2000);
  int roundsHeldBack = 0;
  int roundsBuffersFull = 0;
  std::size_t progressMark = 0;
  for (int round = 0; atA.length < kTotal || atB.length < kTotal; ++round) {
    if (round % 10000 == 9999) {  // a stall fails at once instead of running on
      ASSERT_NE(atA.length + atB.length, progressMark) << "stalled at round " << round;
      progressMark = atA.length + atB.length;
    }
    fromA.WriteNext(pair.a);
    fromB.WriteNext(pair.b);
    const bool stalled = controllerStalls && round % 2000 >= 1500;
    pair.HoldDelivery(kSideB, stalled);
    ASSERT_TRUE(pair.Run());
    if (stalled && pair.BuffersInUse(kSideA) == pair.SettingsOf(kSideA).aclCount) ++roundsBuffersFull;
    if (fromA.sent < kTotal && StateOf(pair.a, kPortA) == vCOMMSuspended) ++roundsHeldBack;
    pair.a.dataOffered.clear();  // told of; read below
    pair.b.dataOffered.clear();
    ReadAll(pair.a, kPortA, readBuffer, atA);
    if (round % 400 < 100) ReadAll(pair.b, kPortB, readBuffer, atB);  // B reads for 100 rounds, then pauses for 300
  }
  pair.HoldDelivery(kSideB, false);
  EXPECT_GT(roundsHeldBack, 0) << "B's pauses never held A back";
  if (controllerStalls) {
    EXPECT_GT(roundsBuffersFull, 1000) << "A's controller buffers were never full for long";
  }
  EXPECT_EQ(atB, DigestOf(kTotal, 0x11)) << atB.length << " octets at B";
  EXPECT_EQ(atA, DigestOf(kTotal, 0x5A)) << atA.length << " octets at A";
  EXPECT_EQ(pair.b.Enter([] { return HtNbrOfBytesInReceiveQ(kPortB); }), 0u);
}

INSTANTIATE_TEST_SUITE_P(Controllers, VcommTwoWayStream, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return info.param ? "WithBuffersFullForLongStretches" : "WithFreeFlowingControllers";
                         });

TEST_F(VcommPair, FlushedOrRefusedDataStillReturnsItsCredits) {
  Connect();
  pair.b.deviceTakesData = false;  // no device takes what arrives
  std::size_t sent = 0;
  for (int round = 0; round < 2000 && sent < 40000; ++round) {
    sent += Write(pair.a, kPortA, Pattern(1000, 1));
    ASSERT_TRUE(pair.Run());
  }
  EXPECT_GE(sent, 40000u) << "the link stalled: dropped frames did not give their credits back";
  EXPECT_EQ(pair.b.Enter([] { return HtNbrOfBytesInReceiveQ(kPortB); }), 0u);
}

TEST_F(VcommPair, ListeningPortListensAgainAndANewSessionStartsEmpty) {
  Connect();
  ASSERT_EQ(Write(pair.a, kPortA, Pattern(50, 9)), 50);
  ASSERT_TRUE(pair.Run());
  ASSERT_TRUE(pair.a.Enter([] { return HtCloseCon(kPortA); }));
  ASSERT_TRUE(pair.Run());
  EXPECT_EQ(pair.b.PortEventsOf(kPortB), "D");
  EXPECT_EQ(StateOf(pair.b, kPortB), vCOMMListening);
  EXPECT_EQ(pair.b.Enter([] { return HtNbrOfBytesInReceiveQ(kPortB); }), 50u) << "the device may still read it";
  EXPECT_EQ(StateOf(pair.a, kPortA), vCOMMFree) << "the opener's entry goes";

  pair.AdvanceMs(11000);  // the idle link goes
  pair.a.portEvents.clear();
  pair.b.portEvents.clear();
  Connect();
  EXPECT_EQ(pair.b.Enter([] { return HtNbrOfBytesInReceiveQ(kPortB); }), 0u)
      << "the new peer must not read the previous peer's data";
}

// Without credit flow the queue's fill level holds the remote back: stopped at 5120 queued
// octets, let go again once reading brings the queue down to 3072.
TEST_F(VcommPair, QueueFillLevelStopsAndReleasesARemoteWithoutCreditFlow) {
  pair.a.Enter([] { Rf().Flags4Quali |= kRfQualiNoCreditOffer; });
  Connect();
  std::size_t sent = 0;
  for (int round = 0; round < 200 && StateOf(pair.a, kPortA) == vCOMMConnected; ++round) {
    sent += Write(pair.a, kPortA, Pattern(100, 0));
    ASSERT_TRUE(pair.Run());
  }
  ASSERT_EQ(StateOf(pair.a, kPortA), vCOMMSuspended) << "the remote was never stopped";
  const u32 queued = pair.b.Enter([] { return HtNbrOfBytesInReceiveQ(kPortB); });
  EXPECT_GE(queued, static_cast<u32>(kReadQueueStopLevel));
  EXPECT_EQ(queued, sent) << "nothing was lost while the remote was being stopped";
  while (pair.b.Enter([] { return HtNbrOfBytesInReceiveQ(kPortB); }) > static_cast<u32>(kReadQueueResumeLevel) + 100) {
    Read(pair.b, kPortB, 100);
  }
  ASSERT_TRUE(pair.Run());
  EXPECT_EQ(StateOf(pair.a, kPortA), vCOMMSuspended) << "let go too early";
  Read(pair.b, kPortB, 100);
  ASSERT_TRUE(pair.Run());
  EXPECT_EQ(StateOf(pair.a, kPortA), vCOMMConnected) << "never let go again";
}

// A remote without credit flow that does not stop when told cannot fill the memory.
TEST_F(VcommPair, QueueOfALinkWithoutCreditFlowHasAHardCap) {
  pair.a.Enter([] { Rf().Flags4Quali |= kRfQualiNoCreditOffer; });
  Connect();
  ASSERT_EQ(pair.b.Enter([] { return HtGetRFCOMMHandle(kPortB)->creditFlow; }), 0);
  const u32 queued = pair.b.Enter([] {
    for (int i = 0; i < 200; ++i) {
      TStackBuffer* buffer = TlAllocBuf(1000 + kStartL2capPayload, kStartL2capPayload, 1000);
      HtBT2PC(kPortB, buffer);
    }
    return HtNbrOfBytesInReceiveQ(kPortB);
  });
  EXPECT_LE(queued, static_cast<u32>(kReadQueueHardCap));
  EXPECT_GE(queued, static_cast<u32>(kReadQueueHardCap - 1000));
}

}  // namespace
