/*
 * Octets are pushed into the transport's reader through a fake serial port, and the packets that
 * come out are compared with the ones that went in. `host.Deliver` hands a stream over whole or
 * cut into reads, the fixture's recorder copies and frees what the reader delivers, and the tests
 * then look at the copies, the reported errors and the next armed read. Several streams end in a
 * valid event, so a reader that lost its place shows up as a missing or extra packet. The last
 * test runs the full stack with its own receivers instead of the recorder.
 */
#include <gtest/gtest.h>

#include "stack/hci/hci_constants.h"
#include "tests/stack/transport/transport_fixture.h"

namespace {

using Reader = TransportTest;

// The octets count up from `first` and wrap at 256: `Filled(1021, 7)` reaches 255 at index 248 and
// goes on with 0. A lost or swapped octet therefore changes the comparison.
Packet Filled(std::size_t size, u8 first = 0) {
  Packet p(size);
  for (std::size_t i = 0; i < size; ++i) p[i] = static_cast<u8>(first + i);
  return p;
}

TEST_F(Reader, DropsANoiseOctetAndDeliversTheCommandComplete) {
  host.Deliver(Bytes({0x00, 0x04, 0x0E, 0x04, 0x01, 0x03, 0x0C, 0x00}));
  ASSERT_EQ(host.received.size(), 1u);
  EXPECT_EQ(host.received[0].octets, Bytes({0x04, 0x0E, 0x04, 0x01, 0x03, 0x0C, 0x00}));
  EXPECT_EQ(host.received[0].start, kStartReceivedEvent);
  EXPECT_TRUE(host.ReadArmed());
  // The shortest inbound packet is an event without parameters: indicator, code and length. A
  // first read of these 3 octets cannot take anything from the packet after it.
  EXPECT_EQ(host.ArmedReadCount(), 3);
}

TEST_F(Reader, AssemblesAnAclPacketWhoseHeaderArrivesOneOctetPerRead) {
  Packet acl = FakeController::Acl(0x2042, {0x0A, 0x0B, 0x0C, 0x0D});
  for (u8 octet : acl) {
    // The packet has 9 octets, 5 of header and 4 of data, and nothing may be delivered before the
    // ninth.
    ASSERT_TRUE(host.received.empty());
    ASSERT_EQ(host.Deliver({octet}), 1u);
  }
  ASSERT_EQ(host.received.size(), 1u);
  EXPECT_EQ(host.received[0].octets, acl);
  EXPECT_EQ(host.received[0].start, kStartReceivedAcl);
}

TEST_F(Reader, ZeroLengthPacketsAreDeliveredWithTheirHeader) {
  // The event's header is one read; nothing more is asked before it is delivered.
  host.Deliver(FakeController::Event(kEvHardwareError, {}));
  EXPECT_EQ(ReceivedPackets(), std::vector<Packet>{Bytes({0x04, kEvHardwareError, 0x00})});
  host.Deliver(FakeController::Acl(0x2001, {}));
  ASSERT_EQ(host.received.size(), 2u);
  // An ACL header has 5 octets, 2 more than the first read asks for, so the reader must fetch the
  // rest of the header before it knows that no data follows.
  EXPECT_EQ(host.received[1].octets, Bytes({0x02, 0x01, 0x20, 0x00, 0x00}));
  EXPECT_EQ(host.received[1].start, kStartReceivedAcl);
  EXPECT_EQ(host.ArmedReadCount(), 3);
}

TEST_F(Reader, SkipsEveryOctetThatIsNoInboundIndicator) {
  // Command (0x01) and SCO (0x03) indicators are not accepted from the controller either.
  Packet event = FakeController::CommandStatus(kOpInquiry, 0);
  host.Deliver(Concat({Bytes({0x01, 0x03, 0xFF, 0x00, 0x05}), event}));
  EXPECT_EQ(ReceivedPackets(), std::vector<Packet>{event});
  // Noise is dropped silently; it is not an error for the stack.
  EXPECT_TRUE(host.stackErrors.empty());
}

// A stream of every kind of packet, with noise between, must be cut the same way however the
// serial port splits it into reads.
class ReaderChunks : public TransportTest, public ::testing::WithParamInterface<std::size_t> {};

TEST_P(ReaderChunks, SameStreamGivesTheSamePacketsForEveryReadSize) {
  Acl().BM_BufferSize = 1021;
  const std::vector<Packet> packets = {
      FakeController::CommandComplete(kOpReset, {0x00}),
      FakeController::Event(kEvHardwareError, {}),
      FakeController::Acl(0x2001, Filled(27)),
      FakeController::Acl(0x1001, {}),
      FakeController::Event(kEvVendorSpecific, Filled(255)),
      FakeController::Acl(0x2FFF, Filled(1021, 7)),
      FakeController::CommandStatus(kOpCreateConnection, 0),
  };
  const Packet noise = Bytes({0x00, 0x03, 0x01, 0x05});
  // Noise stands before the first packet, between two in the middle and before the last; the
  // others follow each other without a gap.
  Packet stream = Concat({noise, packets[0], packets[1], packets[2], noise, packets[3], packets[4],
                          packets[5], Bytes({0x7F}), packets[6]});
  // A smaller count would mean that the reader stopped asking for octets before the end of the
  // stream.
  ASSERT_EQ(host.Deliver(stream, GetParam()), stream.size());
  EXPECT_EQ(ReceivedPackets(), packets);
  EXPECT_TRUE(host.ReadArmed());
  EXPECT_EQ(host.ArmedReadCount(), 3);
}

// Every read size up to 32 (each way of splitting the headers and the packet boundaries), a few
// larger ones, and 0: each read gets all it asks for.
std::vector<std::size_t> ReadSizes() {
  std::vector<std::size_t> sizes;
  for (std::size_t n = 0; n <= 32; ++n) sizes.push_back(n);
  // 1026 is the size of the largest packet in the stream, 5 octets of header and 1021 of data.
  for (std::size_t n : {64, 255, 256, 1000, 1026}) sizes.push_back(n);
  return sizes;
}

INSTANTIATE_TEST_SUITE_P(ReadSizes, ReaderChunks, ::testing::ValuesIn(ReadSizes()));

struct OverlongCase {
  const char* name;
  u16 announcedSize;  // the controller's ACL buffer size
  u16 dataLength;     // what the packet header declares
  bool delivered;
  // Lets googletest print a failing case by its name instead of its raw bytes.
  friend void PrintTo(const OverlongCase& c, std::ostream* os) { *os << c.name; }
};

class ReaderAclBound : public TransportTest, public ::testing::WithParamInterface<OverlongCase> {};

TEST_P(ReaderAclBound, LongerThanTheBoundIsSkippedAndTheStreamStaysInStep) {
  const OverlongCase& c = GetParam();
  Acl().BM_BufferSize = c.announcedSize;
  // The data looks like events: a reader that lost step would deliver them.
  Packet data(c.dataLength);
  const Packet fakeEvent = FakeController::Event(kEvHardwareError, {0x00});
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = fakeEvent[i % fakeEvent.size()];
  Packet acl = FakeController::Acl(0x2001, data);
  Packet after = FakeController::CommandComplete(kOpReset, {0x00});
  int allocationsBefore = host.allocations;
  ASSERT_EQ(host.Deliver(Concat({acl, after}), 997), acl.size() + after.size());
  if (c.delivered) {
    EXPECT_EQ(ReceivedPackets(), (std::vector<Packet>{acl, after}));
  } else {
    EXPECT_EQ(ReceivedPackets(), std::vector<Packet>{after});
    EXPECT_EQ(host.allocations, allocationsBefore + 1) << "only the event after it is allocated";
  }
  // A packet above the bound is skipped without a report, unlike one for which there is no memory.
  EXPECT_TRUE(host.stackErrors.empty());
}

// The announced sizes 27, 4000 and 0xFFFF give bounds of 1021, 4000 and 65524. The first two are
// tried exactly at the bound and one above it, the third at the bound and with the largest length
// the header can declare.
INSTANTIATE_TEST_SUITE_P(
    Cases, ReaderAclBound,
    ::testing::Values(OverlongCase{"SmallControllerStillTakes1021", 27, 1021, true},
                      OverlongCase{"SmallControllerSkips1022", 27, 1022, false},
                      OverlongCase{"LargerControllerRaisesTheBound", 4000, 4000, true},
                      OverlongCase{"AboveTheLargerBound", 4000, 4001, false},
                      OverlongCase{"LargestBoundAccepted", 0xFFFF, 0xFFFF - 11, true},
                      OverlongCase{"LengthThatWouldWrapTheBuffer", 0xFFFF, 0xFFFF, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Reader, MaxAclDataLengthFollowsTheControllerWithinLimits) {
  // The bound is the announced size held between 1021 and 65524: 339 gives 1021, 1022 stays, 65535
  // gives 65524. It has to follow a changed `BM_BufferSize` at the next call.
  const struct {
    u16 announced;
    u16 bound;
  } cases[] = {{0, 1021}, {339, 1021}, {1021, 1021}, {1022, 1022}, {65524, 65524}, {65535, 65524}};
  for (const auto& c : cases) {
    Acl().BM_BufferSize = c.announced;
    EXPECT_EQ(host.Enter([] { return LtMaxAclDataLength(); }), c.bound) << "announced " << c.announced;
  }
}

TEST_F(Reader, APacketWithoutMemoryIsSkippedAndTheNextOneRead) {
  // Packets with data must have that data read and thrown away; the two without any leave nothing
  // to skip, so the reader must go straight on to the next header.
  const std::vector<Packet> lost = {
      FakeController::Event(kEvCommandComplete, Filled(40)),
      FakeController::Acl(0x2001, Filled(300)),
      FakeController::Event(kEvHardwareError, {}),
      FakeController::Acl(0x2001, {}),
  };
  const Packet next = FakeController::CommandComplete(kOpReset, {0x00});
  for (const Packet& packet : lost) {
    SCOPED_TRACE(Hex(Packet(packet.begin(), packet.begin() + 3)));
    host.received.clear();
    host.stackErrors.clear();
    // The first allocation from here on fails, which is the buffer of the lost packet; `next` gets
    // its own.
    host.FailAllocation(1);
    ASSERT_EQ(host.Deliver(Concat({packet, next}), 7), packet.size() + next.size());
    EXPECT_EQ(ReceivedPackets(), std::vector<Packet>{next});
    EXPECT_EQ(host.stackErrors, std::vector<int>{kStackErrorNoMemory});
    EXPECT_TRUE(host.ReadArmed());
  }
}

TEST_F(Reader, AfterLtStopACompletedReadArmsNoOther) {
  host.Enter([] { LtStop(); });
  // The read armed before the stop is still outstanding and completes with the 3 octets it asked
  // for. The other 4 of the 7 are not taken, because no read follows.
  EXPECT_EQ(host.Deliver(FakeController::CommandComplete(kOpReset, {0x00})), 3u);
  EXPECT_FALSE(host.ReadArmed());
  EXPECT_TRUE(host.received.empty());

  // A new start reads afresh from the first octet it is given.
  host.Enter([] { StartLTL(); });
  Packet event = FakeController::CommandComplete(kOpReset, {0x00});
  host.Deliver(event);
  EXPECT_EQ(ReceivedPackets(), std::vector<Packet>{event});
  EXPECT_TRUE(host.ReadArmed());
}

TEST_F(Reader, ShutdownFreesAPacketBeingFilled) {
  Packet event = FakeController::Event(kEvCommandComplete, Filled(20));
  // 10 of 23 octets: the header is complete and 7 of the 20 parameter octets are in, so a buffer
  // exists and is partly filled.
  host.Deliver(Packet(event.begin(), event.begin() + 10));
  ASSERT_NE(Lt().OriBuf, nullptr);
  host.Enter([] { ShutdownLTL(); });
  EXPECT_EQ(Lt().OriBuf, nullptr);
  EXPECT_EQ(host.LiveAllocations(), 0u);
}

// The stack's own receivers: the answer to the controller reset reaches HCI, which then sends
// the rest of its start-up commands.
TEST(ReaderWithStack, EventsReachHciThroughTheDefaultReceivers) {
  FakeHost host;
  FakeController controller(host);
  host.Start();
  std::vector<u16> opcodes = controller.Serve();
  // A lone reset would mean that its answer never reached HCI.
  ASSERT_GE(opcodes.size(), 2u);
  EXPECT_EQ(opcodes[0], kOpReset);
  host.Shutdown();
  EXPECT_EQ(host.LiveAllocations(), 0u);
  EXPECT_EQ(host.protocolViolations, 0);
}

}  // namespace
