// L2CAP frames cut into ACL packets within the controller's buffer size, and ACL packets joined
// again into payloads, with the packets a hostile peer may send.
#include <cstring>
#include <numeric>

#include "stack/hci/hci_constants.h"
#include "stack/hci/lower_transport.h"
#include "stack/l2cap/l2cap_fragments.h"
#include "tests/support/started_stack.h"

namespace {

constexpr u16 kHandle = 0x0001;
constexpr u16 kDcid = 0x0045;
constexpr u16 kCookie = 0x0040;

// Bytes count 1, 2, 3 and so on, wrapping from 255 to 0, so lost, doubled or swapped pieces show
// up in a comparison. A length of 0 gives an empty packet.
Packet Payload(std::size_t length) {
  Packet p(length);
  std::iota(p.begin(), p.end(), static_cast<u8>(1));
  return p;
}

class L2capFragments : public StartedStackTest {
 protected:
  // A payload in a buffer with the header room a higher layer leaves.
  TStackBuffer* Buffer(const Packet& payload, u8 tag = 0) {
    return InStack([&] {
      // The arguments are total size, offset of the data, and data length. The total must cover
      // the header room as well as the payload.
      TStackBuffer* buffer = TlAllocBuf(kStartL2capFragment + static_cast<unsigned>(payload.size()),
                                        kStartL2capFragment, static_cast<unsigned>(payload.size()));
      // An empty vector may return a null data pointer, which memcpy must not be given even for
      // zero bytes.
      if (!payload.empty()) std::memcpy(TlBufData(buffer), payload.data(), payload.size());
      buffer->tag = tag;
      return buffer;
    });
  }
  // When this returns true the buffer has passed to the stack and must not be touched again. When
  // it returns false the caller still owns it and has to free it.
  bool Send(TStackBuffer* buffer, u16 fragmentSize) {
    return InStack([&] { return L2SendFrame(buffer, kHandle, kDcid, kCookie, fragmentSize); });
  }
  // The L2CAP frame a payload makes: header (length, channel), then the payload.
  static Packet Frame(const Packet& payload) {
    // The length field counts the payload alone, without these four header bytes. A payload of
    // 1000 (0x03E8) gives E8 03 45 00.
    return Joined({static_cast<u8>(payload.size() & 0xFF), static_cast<u8>(payload.size() >> 8),
                   static_cast<u8>(kDcid & 0xFF), static_cast<u8>(kDcid >> 8)},
                  payload);
  }
};

TEST_F(L2capFragments, FrameIsCutIntoPiecesOfTheFragmentSize) {
  // The four header bytes use up room in the first piece: 188 + 4 fills 192 exactly, 189 + 4 = 193
  // spills one byte, and 1000 + 4 = 1004 splits into 339 + 339 + 326.
  const struct {
    const char* name;
    std::size_t payload;
    u16 fragmentSize;
    std::vector<std::size_t> pieces;  // ACL data lengths
  } cases[] = {
      {"fits", 10, 192, {14}},
      {"fits exactly, header counted", 188, 192, {192}},
      {"header pushes it over", 189, 192, {192, 1}},
      {"three pieces", 1000, 339, {339, 339, 326}},
      {"empty payload", 0, 192, {4}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Packet payload = Payload(c.payload);
    ASSERT_TRUE(Send(Buffer(payload, 0x5A), c.fragmentSize));
    const std::vector<Packet> packets = controller.TakePackets();
    ASSERT_EQ(packets.size(), c.pieces.size());
    Packet joined;
    for (std::size_t i = 0; i < packets.size(); ++i) {
      const Packet& p = packets[i];
      ASSERT_EQ(p[0], kIndicatorAcl);
      // After the indicator byte come two bytes of handle and flags, two bytes of data length, and
      // the data from offset 5.
      const u16 handleField = ReadLE16(&p[1]);
      EXPECT_EQ(handleField & kAclHandleMask, kHandle);
      // The shift binds before the mask, so this keeps bits 12 and 13 of the field as 0x30 of its
      // high byte, the form the flag constants have. Only the first piece may be marked as a
      // start; the receiver joins the others to it.
      EXPECT_EQ(handleField >> 8 & 0x30, i == 0 ? kAclFlagsFirst : kAclFlagsContinuation) << "piece " << i;
      EXPECT_EQ(ReadLE16(&p[3]), c.pieces[i]);
      joined.insert(joined.end(), p.begin() + 5, p.end());
    }
    EXPECT_EQ(joined, Frame(payload));
  }
}

TEST_F(L2capFragments, RefusedFrameIsLeftToTheCallerUntouched) {
  const Packet payload = Payload(1000);
  const struct {
    const char* name;
    u16 fragmentSize;
    bool noMemory;
    bool fullQueue;
  } cases[] = {
      {"fragment size 0", 0, false, false},
      {"no memory for a piece", 339, true, false},
      {"no room in the out queue for every piece", 339, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TStackBuffer* buffer = Buffer(payload);
    // Armed after the payload buffer exists, so that allocation does not count towards the three.
    if (c.noMemory) host.FailAllocation(3);  // the piece list and the first piece succeed
    // Room for two packets is left, but 1004 bytes at 339 need three, so the whole frame must be
    // refused before its first piece is queued.
    if (c.fullQueue) InStack([] { Lt().QueuedAcl = kOutQueueMaxAcl - 2; });
    EXPECT_FALSE(Send(buffer, c.fragmentSize));
    // Both faults are undone before the checks, so that they cannot reach the next case.
    host.FailAllocation(0);
    InStack([] { Lt().QueuedAcl = 0; });
    // Not even one piece may go out: a start without its continuations would leave the peer with
    // half a frame.
    EXPECT_TRUE(controller.TakePackets().empty());
    // The data offset must not have moved, so the caller could send the same buffer again later.
    EXPECT_EQ(buffer->start, kStartL2capFragment);
    EXPECT_EQ(Packet(TlBufData(buffer), TlBufData(buffer) + buffer->length), payload);
    InStack([&] { TlFreeBuf(buffer); });
  }
}

TEST_F(L2capFragments, BufferWithoutHeaderRoomIsRefused) {
  // Ten bytes would fit a fragment of 192 easily, so the 14 bytes in front of the data are the
  // only ground for refusal.
  TStackBuffer* buffer = InStack([] { return TlAllocBuf(6 + 8 + 10, 6 + 8, 10); });
  EXPECT_FALSE(Send(buffer, 192));
  EXPECT_EQ(buffer->start, 14);
  InStack([&] { TlFreeBuf(buffer); });
}

// ---- reassembly ----

class L2capReassembly : public StartedStackTest {
 protected:
  // An ACL packet's data (the ACL header already stripped) in a buffer of its own.
  TStackBuffer* Fragment(const Packet& data) {
    return InStack([&] {
      TStackBuffer* buffer = TlAllocBuf(kStartReceivedAcl + 5 + static_cast<unsigned>(data.size()),
                                        kStartReceivedAcl + 5, static_cast<unsigned>(data.size()));
      if (!data.empty()) std::memcpy(TlBufData(buffer), data.data(), data.size());
      return buffer;
    });
  }
  // The announced length is independent of what is carried, so a test can announce 20 bytes and
  // supply 4. The channel is fixed at 0x0040.
  static Packet Start(u16 announced, const Packet& carried) {
    return Joined({static_cast<u8>(announced & 0xFF), static_cast<u8>(announced >> 8), 0x40, 0x00}, carried);
  }
  // Feeds start and continuation packets in turn; returns every payload delivered.
  std::vector<Packet> Feed(const std::vector<std::pair<bool, Packet>>& packets, u16 limit = 672) {
    std::vector<Packet> delivered;
    for (const auto& [start, data] : packets) {
      TStackBuffer* fragment = Fragment(data);
      // The fragment is handed over here whatever the result, so Feed never frees it. The limit
      // goes only with a start packet, since that is where the frame's length is announced.
      TStackBuffer* payload = InStack([&] {
        return start ? L2ReassembleStart(reassembly, fragment, limit) : L2ReassembleContinuation(reassembly, fragment);
      });
      // Null means no payload was completed by this packet. A completed one belongs to the caller,
      // which copies it and frees it.
      if (payload != nullptr) {
        delivered.emplace_back(TlBufData(payload), TlBufData(payload) + payload->length);
        InStack([&] { TlFreeBuf(payload); });
      }
    }
    return delivered;
  }
  // A test may end with a frame half joined; its buffer has to be released while the stack can
  // still run the call.
  void TearDown() override {
    InStack([&] { L2ReassemblyAbort(reassembly); });
    StartedStackTest::TearDown();
  }
  TL2Reassembly reassembly;
};

TEST_F(L2capReassembly, PayloadsAreJoinedAndMalformedPacketsDropped) {
  const Packet p = Payload(10);
  const auto part = [&](std::size_t from, std::size_t to) { return Packet(p.begin() + from, p.begin() + to); };
  // In the excess case the frame lacks 6 of its 10 bytes and 8 arrive, so both 0xEE bytes are
  // dropped, and the packet after it finds no frame to continue. The limit of 9 refuses a frame of
  // 10 at its start, so its continuation is dropped too.
  const struct {
    const char* name;
    std::vector<std::pair<bool, Packet>> packets;
    std::vector<Packet> delivered;
    u16 receiveLimit = 672;
  } cases[] = {
      {"whole frame in one packet", {{true, Start(10, p)}}, {p}},
      {"across three packets", {{true, Start(10, part(0, 4))}, {false, part(4, 7)}, {false, part(7, 10)}}, {p}},
      {"continuation beyond the frame: the excess is dropped",
       {{true, Start(10, part(0, 4))}, {false, {0x05, 0x06, 0x07, 0x08, 0x09, 0x0A, 0xEE, 0xEE}}, {false, part(0, 3)}},
       {p}},
      {"start too short for the header", {{true, {0x0A, 0x00, 0x40}}, {false, p}}, {}},
      {"frame longer than the channel takes", {{true, Start(10, part(0, 4))}, {false, part(4, 10)}}, {}, 9},
      {"start packet longer than its frame: the frame, the rest dropped",
       {{true, Start(4, p)}, {false, part(4, 10)}},
       {part(0, 4)}},
      {"continuation without a start", {{false, p}}, {}},
      {"a new start abandons the frame in progress",
       {{true, Start(20, part(0, 4))}, {true, Start(10, part(0, 6))}, {false, part(6, 10)}},
       {p}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Feed(c.packets, c.receiveLimit), c.delivered);
    // Without this, a frame left unfinished by one case could take in the next case's
    // continuation.
    InStack([&] { L2ReassemblyAbort(reassembly); });
  }
}

TEST_F(L2capReassembly, APayloadInProgressIsFreedWhenAbandoned) {
  const std::size_t live = host.LiveAllocations();
  EXPECT_TRUE(Feed({{true, Start(100, Payload(10))}}).empty());
  // Announcing 100 bytes and carrying 10 keeps the frame open. Just one allocation may remain, so
  // the fragment and the payload must not both stay alive.
  EXPECT_EQ(host.LiveAllocations(), live + 1) << "the payload being joined";
  InStack([&] { L2ReassemblyAbort(reassembly); });
  EXPECT_EQ(host.LiveAllocations(), live);
  // The pointer must be cleared as well, because TearDown aborts the same reassembly again and
  // would otherwise free the buffer twice.
  EXPECT_EQ(reassembly.buffer, nullptr);
}

}  // namespace
