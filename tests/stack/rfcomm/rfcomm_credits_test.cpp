// The data path of a credit-flow link against a fake peer: credits returned as the user
// consumes, frames beyond the credits, counters that saturate, the sender held at zero
// credits, and received frames that are malformed or for links that are not open.
#include "tests/stack/rfcomm/rfcomm_peer_fixture.h"

namespace {

class RfcommCredits : public RfcommPeerTest {
 protected:
  // Opens the multiplexer and a link with credit flow whose frame size gives `window` places.
  _TDLCI* Open(u16 n1 = 127, u8 k = 7) {
    OpenMux();
    _TDLCI* link = OpenLink(kDlci, n1, k);
    EXPECT_NE(link, nullptr);
    return link;
  }
};

TEST_F(RfcommCredits, CreditsComeBackAsTheUserConsumes) {
  _TDLCI* link = Open();  // window 255 (frame size 126), the peer holds 7
  rf.holdFrames = true;
  Send(PeerData(kDlci, {1}));
  // The first frame tops the peer up to the whole window less the frame it used.
  EXPECT_EQ(Take(), Frames(RfFrame(kDlci, 0, kFrameUIH | kRfControlPF, {}, 254 - 6)));
  for (int i = 0; i < 200; ++i) Send(PeerData(kDlci, {static_cast<u8>(i)}));
  EXPECT_TRUE(Take().empty()) << "nothing consumed, nothing granted";
  EXPECT_EQ(rf.framesReceived[kPort], 201);
  // Consumed frames come back once they make up as much as the remote still holds.
  const u16 held = Record(link).rxCreditsOut;  // 54, as many as places are left
  InStack([&] { rf.Consume(kPort, held - 1); });
  Pump();
  EXPECT_TRUE(Take().empty());
  InStack([&] { rf.Consume(kPort, 1); });
  Pump();
  EXPECT_EQ(Take(), Frames(RfFrame(kDlci, 0, kFrameUIH | kRfControlPF, {}, held)));
  const _TDLCI after = Record(link);
  EXPECT_EQ(after.rxCreditsOut, after.rxWindow);
}

TEST_F(RfcommCredits, DataBeyondTheCreditsIsDropped) {
  _TDLCI* link = Open(400);  // frame size 399: a window of 82 frames
  rf.holdFrames = true;
  for (int i = 0; i < 82; ++i) Send(PeerData(kDlci, {static_cast<u8>(i)}));
  Take();
  ASSERT_EQ(rf.framesReceived[kPort], 82);
  EXPECT_EQ(Record(link).rxCreditsOut, 0);
  Send(PeerData(kDlci, {0xEE}));
  EXPECT_EQ(rf.framesReceived[kPort], 82);
  const _TDLCI full = Record(link);
  EXPECT_EQ(full.rxCreditsOut, 0) << "the count did not wrap";
  EXPECT_EQ(full.rxWindow, 0);
  // A consumed frame makes room again: the credit goes out and the next frame is taken.
  InStack([&] { rf.Consume(kPort, 1); });
  Pump();
  EXPECT_EQ(Take(), Frames(RfFrame(kDlci, 0, kFrameUIH | kRfControlPF, {}, 1)));
  Send(PeerData(kDlci, {0xEF}));
  EXPECT_EQ(rf.framesReceived[kPort], 83);
  EXPECT_EQ(rf.received[kPort].back(), 0xEF);
}

TEST_F(RfcommCredits, GrantedCreditsSaturate) {
  _TDLCI* link = Open();
  for (int i = 0; i < 300; ++i) Send(PeerData(kDlci, {}, 255));
  EXPECT_EQ(Record(link).txCredits, 0xFFFF);
  EXPECT_TRUE(rf.received[kPort].empty()) << "credit-only frames carry no data";
}

TEST_F(RfcommCredits, SenderWaitsAtZeroCredits) {
  _TDLCI* link = Open(127, 2);
  EXPECT_TRUE(Write(link, {1}));
  EXPECT_TRUE(Write(link, {2}));
  EXPECT_EQ(rf.suspends, (std::vector<RfcommUser::Pair>{{kPort, 1}}));
  EXPECT_FALSE(Write(link, {3}));
  const std::vector<Packet> sent = Take();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0], RfFrame(kDlci, 0, kFrameUIH | kRfControlPF, {1}, 255 - 7));
  EXPECT_EQ(sent[1], RfFrame(kDlci, 0, kFrameUIH | kRfControlPF, {2}, 0));
  // A zero grant changes nothing; a real one lets the user go on.
  Send(PeerData(kDlci, {}, 0));
  EXPECT_FALSE(Write(link, {3}));
  Send(PeerData(kDlci, {}, 1));
  EXPECT_EQ(rf.suspends.back(), (RfcommUser::Pair{kPort, 0}));
  EXPECT_TRUE(Write(link, {3}));
  // A frame longer than the agreed size is refused, credits or not.
  Send(PeerData(kDlci, {}, 5));
  EXPECT_FALSE(Write(link, Pattern(127)));
  EXPECT_TRUE(Write(link, Pattern(126)));
}

TEST_F(RfcommCredits, FrameL2capRefusesSpendsNoCreditsAndComesBackUnchanged) {
  _TDLCI* link = Open();
  // An unanswered command makes the stack give the channel up; until the peer confirms, the
  // link still exists but L2CAP takes nothing more on the channel.
  InStack([&] { RfSetStat(link, 0, 0); });
  AdvanceMs(20000);
  ASSERT_EQ(TakeSignals().size(), 1u);
  const _TDLCI before = Record(link);
  const Packet data{1, 2, 3};
  InStack([&] {
    TStackBuffer* buffer = TlAllocBuf(kStartRfcommFrame + 4u, kStartRfcommFrame, 3);
    std::copy(data.begin(), data.end(), TlBufData(buffer));
    EXPECT_FALSE(RfSendData(link, buffer));
    EXPECT_EQ(buffer->start, kStartRfcommFrame);
    EXPECT_EQ(Packet(TlBufData(buffer), TlBufData(buffer) + buffer->length), data);
    TlFreeBuf(buffer);
  });
  const _TDLCI after = Record(link);
  EXPECT_EQ(after.txCredits, before.txCredits);
  EXPECT_EQ(after.rxCreditsOut, before.rxCreditsOut);
}

TEST_F(RfcommCredits, DataOnlyOnOpenLinks) {
  Open();
  Send(RfFrame(4, 1, kFrameUIH, {1, 2}));  // no link
  Send(RfFrame(1, 1, kFrameUIH, {1, 2}));  // DLCI 1
  EXPECT_TRUE(rf.received.empty());
  EXPECT_TRUE(Take().empty());
}

// Received frames the codec refuses are dropped without an answer, and the link goes on.
struct BadFrame {
  const char* name;
  Packet frame;
};

Packet WithFcs(Packet frame, u8 fcs) {
  frame.back() = fcs;
  return frame;
}

class RfcommBadFrame : public RfcommCredits, public ::testing::WithParamInterface<BadFrame> {};

TEST_P(RfcommBadFrame, IsDroppedAndTheLinkGoesOn) {
  _TDLCI* link = Open();
  const _TDLCI before = Record(link);
  Send(GetParam().frame);
  EXPECT_TRUE(Take().empty());
  EXPECT_TRUE(rf.received.empty());
  EXPECT_EQ(Record(link).txCredits, before.txCredits);
  EXPECT_TRUE(rf.closed.empty());
  Send(PeerData(kDlci, {9}));
  EXPECT_EQ(rf.received[kPort], Packet{9});
}

const Packet kGoodData = RfFrame(kDlci, 1, kFrameUIH | kRfControlPF, {1, 2, 3}, 4);

INSTANTIATE_TEST_SUITE_P(
    Frames, RfcommBadFrame,
    ::testing::Values(BadFrame{"Empty", {}}, BadFrame{"AddressOnly", {0x0B}},
                      BadFrame{"NoFcs", {0x0B, 0xEF, 0x01}},
                      BadFrame{"CreditOctetButNoFcs", {0x0B, 0xFF, 0x01, 0x04}},
                      BadFrame{"WrongFcs", WithFcs(kGoodData, static_cast<u8>(kGoodData.back() ^ 1))},
                      BadFrame{"LengthPastThePayload", {0x0B, 0xEF, 0x0B, 0x01, 0x02, CalcFCS(std::vector<u8>{0x0B, 0xEF}.data(), 2)}},
                      BadFrame{"DiscWithWrongFcs", WithFcs(RfFrame(kDlci, 1, kDiscP), 0)},
                      BadFrame{"CreditOnTheMultiplexerChannel", RfFrame(0, 1, kFrameUIH | kRfControlPF, {0xE3}, 5)},
                      BadFrame{"UnknownType", RfFrame(kDlci, 1, 0x33)}),
    [](const ::testing::TestParamInfo<BadFrame>& info) { return info.param.name; });

}  // namespace
