// Data on L2CAP channels against a hand-driven peer: what is delivered and to whom, how a long
// write is cut for the controller, frames joined from ACL packets and the malformed ones a
// peer may send, and the memory of channels, links and payloads in progress.
#include "tests/stack/l2cap/l2cap_peer_fixture.h"

namespace {

using Payloads = std::vector<std::vector<u8>>;

// The controller lost the link (supervision time-out).
constexpr u8 kLinkLost = 0x08;

class L2capChannelData : public L2capPeerTest {};

TEST_F(L2capChannelData, DataReachesAChannelOnlyOnceItIsOpen) {
  // With the host's answer pending the channel exists, but the peer first receives a response
  // saying that authorization is still awaited.
  host.acceptAnswer = kHostAnswerPending;  // the user is asked first
  SendSignal(kLink1, kL2ConnectionRequest, 0x21, Le({kPsm, 0x0050}));
  EXPECT_EQ(TakeSignals(), (std::vector<Signal>{{kL2ConnectionResponse, 0x21,
                                                 Le({0x0040, 0x0050, kConnectPending, kPendingAuthorization})}}));
  // The three frames differ in the second argument of Pattern, so the final comparison shows which
  // of them was delivered.
  SendFrame(kLink1, 0x0040, Pattern(4, 1));  // waiting for authorization
  // The late consent completes the request: the peer gets a second Connection Response with the
  // same identifier 0x21, now with success, followed by the stack's Configuration Request.
  InStack([] { L2AuthorizeDev(&kDevice1, kPsm, true); });
  Pump();
  const std::vector<Signal> s = TakeSignals();
  ASSERT_EQ(s.size(), 2u);
  EXPECT_EQ(s[0], (Signal{kL2ConnectionResponse, 0x21, Le({0x0040, 0x0050, kConnectSuccess, 0})}));
  ASSERT_EQ(s[1].code, kL2ConfigurationRequest);
  SendFrame(kLink1, 0x0040, Pattern(4, 2));  // being configured
  Configure(kLink1, {0x0040, s[1].identifier}, 0x0050);
  ASSERT_EQ(user.LastChannel(), 0x0040);
  SendFrame(kLink1, 0x0040, Pattern(4, 3));
  // Only the third frame is there. The two earlier ones were dropped, not kept for delivery when
  // the channel opened.
  EXPECT_EQ(user.payloads[0x0040], Payloads{Pattern(4, 3)});
}

TEST_F(L2capChannelData, WriteIsCutToTheControllerBufferAndOnlyTheLastPieceCarriesTheTag) {
  // The peer takes 1000 octets; the controller's buffers hold 339.
  const u16 lcid = OpenIncoming(kLink1, 0x0050, Cat({Packet{kL2OptionMtu, 2}, Le({1000})}));
  const Packet payload = Pattern(1000, 5);
  // The 7 is the caller's tag, which comes back in packetsDone.
  ASSERT_TRUE(Write(lcid, payload, 7));
  const std::vector<AclOut> out = TakeDataPackets();
  // The frame is 1000 octets plus 4 of header, and 1004 is 339 + 339 + 326.
  ASSERT_EQ(out.size(), 3u);
  // On the way out the header names the peer's channel 0x0050, not the stack's own lcid.
  const Packet frame = Cat({Le({1000, 0x0050}), payload});
  std::size_t at = 0;
  const std::size_t sizes[] = {339, 339, 326};
  for (std::size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    // Only the first piece may be marked as a start. A second start would make the peer give up
    // the frame it is joining.
    EXPECT_EQ(out[i].start, i == 0);
    EXPECT_EQ(out[i].data, Packet(frame.begin() + static_cast<std::ptrdiff_t>(at),
                                  frame.begin() + static_cast<std::ptrdiff_t>(at + sizes[i])));
    at += sizes[i];
  }
  using Done = std::vector<std::pair<u16, u16>>;
  // Each piece is reported when it is done, the first two with tag 0. The caller may therefore
  // take tag 7 as the end of the whole write.
  EXPECT_EQ(user.packetsDone, (Done{{lcid, 0}, {lcid, 0}, {lcid, 7}}));

  // With its header a payload of 335 octets fills one buffer exactly.
  user.packetsDone.clear();
  ASSERT_TRUE(Write(lcid, Pattern(kControllerAclSize - 4), 8));
  const std::vector<AclOut> one = TakeDataPackets();
  ASSERT_EQ(one.size(), 1u);
  EXPECT_EQ(one[0].data.size(), kControllerAclSize);
  EXPECT_EQ(user.packetsDone, (Done{{lcid, 8}}));
}

TEST_F(L2capChannelData, RefusedWriteLeavesTheBufferWithTheCaller) {
  const u16 open = OpenIncoming(kLink1, 0x0050);
  // The peer's request has been accepted, but neither side is configured, so the channel has an id
  // and is not open yet.
  const u16 configuring = PeerConnects(kLink1, 0x0051).lcid;
  const struct {
    const char* name;
    u16 lcid;
    std::size_t length;
  } cases[] = {
      {"unknown channel", 0x0077, 10},
      {"channel not open yet", configuring, 10},
      {"longer than the peer takes", open, 673},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Packet payload = Pattern(c.length, 3);
    InStack([&] {
      TStackBuffer* buffer = PayloadBuffer(payload, 1);
      EXPECT_FALSE(L2CA_WriteData(c.lcid, buffer));
      // Read directly after the refused call, before another call can set a different error.
      EXPECT_EQ(MiGetLastError(), kL2ErrorWriteRefused);
      EXPECT_EQ(Packet(TlBufData(buffer), TlBufData(buffer) + buffer->length), payload) << "the buffer is as it was";
      // A refused write does not take the buffer over, so the caller has to free it. After an
      // accepted write this would free memory the caller no longer owns.
      TlFreeBuf(buffer);
    });
    Pump();
    EXPECT_TRUE(TakeDataPackets().empty());
  }
  // A refused write is not reported as done either; the return value is the caller's only notice.
  EXPECT_TRUE(user.packetsDone.empty());
}

TEST_F(L2capChannelData, FrameSplitOverAclPacketsIsJoined) {
  const u16 lcid = OpenIncoming(kLink1, 0x0050);
  const Packet payload = Pattern(100, 1);
  // On the way in the header names the stack's own channel.
  const Packet frame = Cat({Le({100, lcid}), payload});
  // The 104 octets are cut into 34, 40 and 30. The header lies wholly in the first piece.
  SendAcl(kLink1, true, Packet(frame.begin(), frame.begin() + 34));
  SendAcl(kLink1, false, Packet(frame.begin() + 34, frame.begin() + 74));
  // With 74 of 104 octets received nothing may be delivered yet.
  EXPECT_TRUE(user.payloads[lcid].empty());
  SendAcl(kLink1, false, Packet(frame.begin() + 74, frame.end()));
  EXPECT_EQ(user.payloads[lcid], Payloads{payload});
}

// A frame is as long as it announces: a start packet that carries more gives the frame alone.
TEST_F(L2capChannelData, MalformedFramesAreDroppedWithoutWedgingTheChannel) {
  const u16 lcid = OpenIncoming(kLink1, 0x0050);
  struct Piece {
    bool start;
    Packet data;
  };
  // The pieces of the long frame add up to 673, so it is complete and fails only by its length. In
  // the last case the 10 octets at the end would complete the first frame of 20 if it had been
  // kept. It must be forgotten when the new start arrives.
  const struct {
    const char* name;
    std::vector<Piece> pieces;
    Payloads delivered;
  } cases[] = {
      {"start shorter than the L2CAP header", {{true, Packet{0x04, 0x00, 0x40}}}, {}},
      {"frame longer than the channel takes",
       {{true, Cat({Le({673, lcid}), Pattern(300)})}, {false, Pattern(300)}, {false, Pattern(73)}},
       {}},
      {"start longer than its frame: the frame is delivered, the rest and what follows dropped",
       {{true, Cat({Le({4, lcid}), Pattern(6)})}, {false, Pattern(4)}},
       {Pattern(4)}},
      {"continuation without start", {{false, Pattern(8)}}, {}},
      {"new start while joining",
       {{true, Cat({Le({20, lcid}), Pattern(10)})}, {true, Cat({Le({5, lcid}), Pattern(5, 7)})}, {false, Pattern(10)}},
       {Pattern(5, 7)}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    user.payloads.clear();
    // Taken anew for each case, so that a leak is charged to the case that caused it.
    const std::size_t live = host.LiveAllocations();
    for (const Piece& piece : c.pieces) SendAcl(kLink1, piece.start, piece.data);
    EXPECT_EQ(user.payloads[lcid], c.delivered);
    EXPECT_EQ(host.LiveAllocations(), live) << "nothing is kept of a dropped frame";
    // This frame shows that the case left no half-joined frame or error state behind on the
    // channel.
    SendFrame(kLink1, lcid, Pattern(6, 9));
    EXPECT_EQ(user.payloads[lcid].size(), c.delivered.size() + 1) << "a good frame afterwards is delivered";
  }
}

TEST_F(L2capChannelData, LinkLossFreesItsChannelsAndTheirPayloadsInProgress) {
  const auto loseLinkMidPayload = [this](u16 scid) {
    const u16 lcid = OpenIncoming(kLink1, scid);
    // Measured with the channel open, so that the increase below comes from the payload alone.
    const std::size_t live = host.LiveAllocations();
    // The header announces 100 octets and 50 arrive, so the stack has to hold them and wait.
    SendAcl(kLink1, true, Cat({Le({100, lcid}), Pattern(50)}));
    EXPECT_GT(host.LiveAllocations(), live) << "the payload in progress is held";
    user.disconnected.clear();
    LoseLink(kLink1, kLinkLost);
    ASSERT_EQ(user.disconnected.size(), 1u);
    EXPECT_EQ(user.disconnected[0].lcid, lcid);
    // The reason reported for the link reaches the channel's user unchanged.
    EXPECT_EQ(user.disconnected[0].reason, kLinkLost);
    EXPECT_FALSE(ChannelExists(lcid));
    // Opens the link again, so that each round ends in the state it began in and the allocation
    // counts can be compared.
    ConnectDevice(kDevice1, kLink1);
  };
  loseLinkMidPayload(0x0050);  // makes the records later rounds reuse (recycled timer elements)
  // The baseline is taken after one full round. Before it, the records that stay for reuse would
  // look like a leak.
  const std::size_t live = host.LiveAllocations();
  loseLinkMidPayload(0x0051);
  EXPECT_EQ(host.LiveAllocations(), live);
}

TEST_F(L2capChannelData, ShutdownFreesAPayloadInProgress) {
  const u16 lcid = OpenIncoming(kLink1, 0x0050);
  const std::size_t live = host.LiveAllocations();
  SendAcl(kLink1, true, Cat({Le({100, lcid}), Pattern(50)}));
  ASSERT_GT(host.LiveAllocations(), live) << "the payload in progress is held";
  // The link and the channel are still open here, so the shutdown has to free the half-received
  // payload along with them.
  host.Shutdown();
  EXPECT_EQ(host.LiveAllocations(), 0u);
}

enum class Cycle { kPeerOpensPeerCloses, kStackOpensPeerCloses, kStackClosesAndTheLinkGoes };

class L2capChannelCycles : public L2capPeerTest, public ::testing::WithParamInterface<Cycle> {
 protected:
  // Each way must end with the channel gone and the link open, because the next cycle uses the
  // same link and the same peer channel 0x0050.
  void OneCycle() {
    switch (GetParam()) {
      case Cycle::kPeerOpensPeerCloses:
        PeerDisconnects(kLink1, OpenIncoming(kLink1, 0x0050), 0x0050);
        break;
      case Cycle::kStackOpensPeerCloses:
        PeerDisconnects(kLink1, OpenOutgoing(kDevice1, kLink1, 0x0050), 0x0050);
        break;
      case Cycle::kStackClosesAndTheLinkGoes: {
        const u16 lcid = OpenOutgoing(kDevice1, kLink1, 0x0050);
        // This is the last channel on the link, so after the peer's response the stack takes the
        // link down too. The cycle has to play that through and connect again.
        InStack([&] { L2CA_DisconnectReq(lcid); });
        Pump();
        const std::vector<Signal> s = TakeSignals();
        ASSERT_EQ(s.size(), 1u);
        // The response counts only with the identifier of the request and both channel ids.
        SendSignal(kLink1, kL2DisconnectionResponse, s[0].identifier, Le({0x0050, lcid}));
        ASSERT_EQ(TakeHciCommands(kOpDisconnect).size(), 1u);
        LoseLink(kLink1, kStatusUserEndedConnection);
        ConnectDevice(kDevice1, kLink1);
        break;
      }
    }
  }
};

TEST_P(L2capChannelCycles, ThousandOpenAndCloseCyclesLeaveMemoryAsItWas) {
  // The first cycles make the records every later one reuses (recycled timer elements).
  for (int i = 0; i < 3; ++i) OneCycle();
  const std::size_t live = host.LiveAllocations();
  const std::size_t opened = user.established.size();
  // Stops at the first failure instead of repeating it for the remaining cycles.
  for (int i = 0; i < 1000 && !HasFailure(); ++i) OneCycle();
  // Shows that the cycles really opened their channels. Without it a cycle that did nothing would
  // pass the memory check.
  EXPECT_EQ(user.established.size(), opened + 1000);
  EXPECT_EQ(host.LiveAllocations(), live);
}

INSTANTIATE_TEST_SUITE_P(, L2capChannelCycles,
                         ::testing::Values(Cycle::kPeerOpensPeerCloses, Cycle::kStackOpensPeerCloses,
                                           Cycle::kStackClosesAndTheLinkGoes));

}  // namespace
