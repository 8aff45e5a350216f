// The multiplexer control commands against a fake peer: parameter negotiation with its bounds,
// modem status with flow control on links without credits, port settings, line status, test,
// aggregate flow control, unknown commands, and commands whose length does not fit their type.
#include "stack/rfcomm/rfcomm_commands.h"
#include "tests/stack/rfcomm/rfcomm_peer_fixture.h"

namespace {

using RfcommCommands = RfcommPeerTest;

// A PN command for DLCI 2 with N1 as received; what the stack answers and keeps. The largest
// the stack takes is its L2CAP payload (545) less 6 octets of framing. The smallest is one octet
// of data per frame, and with credit flow one more for the credit octet, which this stack counts
// against N1: a proposal below that is refused with DM (answered = 0), since a responder may
// lower N1 but never raise it.
struct PnCase {
  const char* name;
  u8 cl;
  u16 received;
  u16 answered;
  u8 answeredCl;
  u8 answeredK;
  u16 frameSize;
};

class RfcommNegotiation : public RfcommPeerTest, public ::testing::WithParamInterface<PnCase> {};

TEST_P(RfcommNegotiation, FrameSizeIsBounded) {
  const PnCase& c = GetParam();
  OpenMux();
  Send(PeerUih0(MuxCommand(0x81, true, PnValues(kDlci, c.cl, 7, c.received, 5))));
  if (c.answered == 0) {
    EXPECT_EQ(Take(), Frames(RfFrame(kDlci, 1, kDmF)));
    EXPECT_TRUE(InStack([&] { return FindDLCI(CID2RFCOMMHandle(lcid_), kDlci) == nullptr; })) << "a record was kept";
    EXPECT_EQ(InStack([&] { return CID2RFCOMMHandle(lcid_)->cfcAgreed; }), 0) << "credit flow taken as agreed";
    return;
  }
  EXPECT_EQ(Take(), Frames(StackUih0(MuxCommand(0x81, false, PnValues(kDlci, c.answeredCl, 7, c.answered, c.answeredK)))));
  Send(RfFrame(kDlci, 1, kSabmP));
  Take();
  ASSERT_EQ(rf.established.size(), 1u);
  const _TDLCI link = Record(rf.established[0].link);
  EXPECT_EQ(link.frameSize, c.frameSize);
  if (c.cl == 0xF) {
    EXPECT_GE(link.rxWindow, 2);
    EXPECT_LE(link.rxWindow, 255);
    EXPECT_LE(link.rxCreditsOut, link.rxWindow);
  }
}

INSTANTIATE_TEST_SUITE_P(
    N1, RfcommNegotiation,
    ::testing::Values(PnCase{"Zero", 0xF, 0, 0, 0, 0, 0}, PnCase{"One", 0xF, 1, 0, 0, 0, 0},
                      PnCase{"Two", 0xF, 2, 2, 0xE, 7, 1}, PnCase{"Usual", 0xF, 127, 127, 0xE, 7, 126},
                      PnCase{"BeyondThePayload", 0xF, 0xFFFF, 539, 0xE, 7, 538},
                      PnCase{"ZeroWithoutCredits", 0x0, 0, 0, 0, 0, 0},
                      PnCase{"OneWithoutCredits", 0x0, 1, 1, 0x0, 0, 1},
                      PnCase{"LargeWithoutCredits", 0x0, 4000, 539, 0x0, 0, 539}),
    [](const ::testing::TestParamInfo<PnCase>& info) { return info.param.name; });

TEST_F(RfcommCommands, NegotiationOnTheMultiplexerChannelTurnsOnNoCreditFlow) {
  OpenMux();
  // Not even one octet per frame: not answered (a DM there would say the multiplexer is down).
  Send(PeerUih0(MuxCommand(0x81, true, PnValues(0, 0xF, 0, 0, 7))));
  EXPECT_TRUE(Take().empty());
  EXPECT_TRUE(MuxExists());
  Send(PeerUih0(MuxCommand(0x81, true, PnValues(0, 0xF, 0, 127, 7))));
  EXPECT_EQ(Take(), Frames(StackUih0(MuxCommand(0x81, false, PnValues(0, 0x0, 0, 127, 0)))));
  // A data link opened without its own negotiation therefore runs without credits.
  Send(RfFrame(kDlci, 1, kSabmP));
  Take();
  ASSERT_EQ(rf.established.size(), 1u);
  EXPECT_EQ(Record(rf.established[0].link).creditFlow, 0);
}

// Commands whose value length does not fit their type, or that run past their frame, or whose
// type octet does not end in EA: no answer, no user callback, the link unchanged.
struct MalformedCommand {
  const char* name;
  Packet information;
};

class RfcommMalformedCommand : public RfcommPeerTest, public ::testing::WithParamInterface<MalformedCommand> {};

TEST_P(RfcommMalformedCommand, IsDroppedWithoutEffect) {
  OpenMux();
  _TDLCI* link = OpenLink();
  ASSERT_NE(link, nullptr);
  const _TDLCI before = Record(link);
  Send(PeerUih0(GetParam().information));
  EXPECT_TRUE(Take().empty());
  EXPECT_TRUE(rf.modemStatus.empty());
  EXPECT_TRUE(rf.portNegotiations.empty());
  EXPECT_TRUE(rf.remoteLineStatus.empty());
  EXPECT_TRUE(rf.suspends.empty());
  const _TDLCI after = Record(link);
  EXPECT_EQ(after.frameSize, before.frameSize);
  EXPECT_EQ(after.txCredits, before.txCredits);
  EXPECT_EQ(after.remoteAllowsSend, before.remoteAllowsSend);
  // The link still works.
  Send(PeerData(kDlci, {0x42}));
  EXPECT_EQ(rf.received[kPort], Packet{0x42});
}

constexpr u8 kLinkAddress = kDlci << 2 | 3;

INSTANTIATE_TEST_SUITE_P(
    Commands, RfcommMalformedCommand,
    ::testing::Values(
        MalformedCommand{"PnShort", MuxCommand(0x83, true, {kDlci, 0xF0, 7, 0, 10, 0, 0})},
        MalformedCommand{"PnLong", MuxCommand(0x83, true, {kDlci, 0xF0, 7, 0, 10, 0, 0, 7, 0})},
        MalformedCommand{"MscShort", MuxCommand(0xE3, true, {kLinkAddress})},
        MalformedCommand{"MscLong", MuxCommand(0xE3, true, {kLinkAddress, 0x03, 0x01, 0x01})},
        MalformedCommand{"RpnFiveValues", MuxCommand(0x93, true, {kLinkAddress, 1, 2, 3, 4})},
        MalformedCommand{"RlsShort", MuxCommand(0x53, true, {kLinkAddress})},
        MalformedCommand{"RlsLong", MuxCommand(0x53, true, {kLinkAddress, 0x05, 0x00})},
        MalformedCommand{"LengthPastTheFrame", Packet{0xE3, 0x07, kLinkAddress, 0x03}},
        MalformedCommand{"LengthOctetMissing", Packet{0xE3}},
        MalformedCommand{"SecondLengthOctetMissing", Packet{0xE3, 0x04}},
        MalformedCommand{"TypeWithoutEA", Packet{0xE2, 0x05, kLinkAddress, 0x03}}),
    [](const ::testing::TestParamInfo<MalformedCommand>& info) { return info.param.name; });

TEST_F(RfcommCommands, AnswersAndRefusals) {
  OpenMux();
  // Modem status for a DLCI that is not open: no answer.
  Send(PeerUih0(MuxCommand(0xE3, true, {kLinkAddress, 0x8D})));
  EXPECT_TRUE(Take().empty());
  // Line status for a DLCI without a link: DM on that DLCI.
  Send(PeerUih0(MuxCommand(0x53, true, {kLinkAddress, 0x05})));
  EXPECT_EQ(Take(), Frames(RfFrame(kDlci, 1, kDmF)));
  // An unknown command is named back in NSC.
  Send(PeerUih0(MuxCommand(0xC3, true, {0x01})));
  EXPECT_EQ(Take(), Frames(StackUih0(MuxCommand(0x11, false, {0xC3}))));
  // An NSC or an unknown response is not answered.
  Send(PeerUih0(MuxCommand(0xC1, false, {})));
  Send(PeerUih0(MuxCommand(0x11, false, {0x93})));
  EXPECT_TRUE(Take().empty());
}

TEST_F(RfcommCommands, TestIsEchoedExactlyWhenTheEchoFitsOneFrame) {
  OpenMux();
  const Packet pattern = Pattern(127, 0x30);
  Send(PeerUih0(MuxCommand(0x23, true, pattern)));
  EXPECT_EQ(Take(), Frames(StackUih0(MuxCommand(0x21, false, pattern))));
  // Six hundred octets (two length octets) fit the channel in but not the answer out.
  const Packet longTest = Cat({Packet{0x23, static_cast<u8>((600 & 0x7F) << 1), static_cast<u8>(600 >> 7)}, Pattern(600, 1)});
  Send(PeerUih0(longTest));
  EXPECT_TRUE(Take().empty());
}

TEST_F(RfcommCommands, PingWaitsForItsResponse) {
  OpenMux();
  static std::vector<Packet> answers;
  answers.clear();
  const TRfPingCallback record = [](u16 length, const u8* pattern) { answers.emplace_back(pattern, pattern + length); };
  const u8 pattern[3] = {7, 8, 9};
  _TRfSM* mux = InStack([&] { return CID2RFCOMMHandle(lcid_); });
  EXPECT_TRUE(InStack([&] { return RfPing(mux, 3, pattern, record); }));
  EXPECT_FALSE(InStack([&] { return RfPing(mux, 3, pattern, record); }));
  Pump();
  EXPECT_EQ(Take(), Frames(StackUih0(MuxCommand(0x23, true, {7, 8, 9}))));
  Send(PeerUih0(MuxCommand(0x21, false, {7, 8, 9})));
  EXPECT_EQ(answers, Frames(Packet{7, 8, 9}));
  EXPECT_TRUE(InStack([&] { return RfPing(mux, 3, pattern, record); }));
}

TEST_F(RfcommCommands, ModemStatusStopsALinkWithoutCredits) {
  OpenMux();
  Send(PeerUih0(MuxCommand(0x83, true, PnValues(kDlci, 0x0, 7, 127, 0))));
  Take();
  Send(RfFrame(kDlci, 1, kSabmP));
  Take();
  _TDLCI* link = rf.links[kPort];
  ASSERT_NE(link, nullptr);
  // FC set: the stack answers, tells the user and refuses data.
  Send(PeerUih0(MuxCommand(0xE3, true, {kLinkAddress, 0x8F})));
  EXPECT_EQ(Take(), Frames(StackUih0(MuxCommand(0xE1, false, {kLinkAddress, 0x8F}))));
  ASSERT_EQ(rf.modemStatus.size(), 1u);
  EXPECT_EQ(rf.modemStatus[0].signals, 0x8F);
  EXPECT_EQ(rf.suspends, (std::vector<RfcommUser::Pair>{{kPort, 1}}));
  EXPECT_FALSE(Write(link, {1}));
  EXPECT_EQ(LastError(), kRfErrorRemoteStopped);
  Send(PeerUih0(MuxCommand(0xE3, true, {kLinkAddress, 0x8D})));
  Take();
  EXPECT_TRUE(Write(link, {1}));
  EXPECT_EQ(Take(), Frames(RfFrame(kDlci, 0, kFrameUIH, {1})));
  // This side stops the remote the same way.
  InStack([&] { RfFlowControl(link, false); });
  Pump();
  EXPECT_EQ(Take(), Frames(StackUih0(MuxCommand(0xE3, true, {kLinkAddress, 0x03}))));
}

TEST_F(RfcommCommands, AggregateFlowControlHoldsEveryLink) {
  OpenMux();
  _TDLCI* link = OpenLink();
  ASSERT_NE(link, nullptr);
  Send(PeerUih0(MuxCommand(0x63, true, {})));
  EXPECT_EQ(Take(), Frames(StackUih0(MuxCommand(0x61, false, {}))));
  EXPECT_EQ(rf.suspends, (std::vector<RfcommUser::Pair>{{kPort, 1}}));
  EXPECT_FALSE(Write(link, {1}));
  EXPECT_EQ(LastError(), kRfErrorAggregateFlowOff);
  Send(PeerUih0(MuxCommand(0xA3, true, {})));
  EXPECT_EQ(Take(), Frames(StackUih0(MuxCommand(0xA1, false, {}))));
  EXPECT_TRUE(Write(link, {1}));
}

TEST_F(RfcommCommands, PortSettingsAndLineStatus) {
  OpenMux();
  _TDLCI* link = OpenLink();
  ASSERT_NE(link, nullptr);
  rf.rpnReply = TRPS{3, 4, 5, 0x11, 0x13, 0x3F7F};
  Send(PeerUih0(MuxCommand(0x93, true, {kLinkAddress, 7, 3, 0, 0x11, 0x13, 0xFF, 0x3F})));
  EXPECT_EQ(Take(), Frames(StackUih0(MuxCommand(0x91, false, {kLinkAddress, 3, 4, 5, 0x11, 0x13, 0x7F, 0x3F}))));
  ASSERT_EQ(rf.portNegotiations.size(), 1u);
  EXPECT_EQ(rf.portNegotiations[0].settings.baudRate, 7);
  EXPECT_EQ(rf.portNegotiations[0].settings.parameterMask, 0x3FFF);
  // A request for the current settings.
  Send(PeerUih0(MuxCommand(0x93, true, {kLinkAddress})));
  EXPECT_EQ(Take(), Frames(StackUih0(MuxCommand(0x91, false, {kLinkAddress, 3, 4, 5, 0x11, 0x13, 0x7F, 0x3F}))));
  Send(PeerUih0(MuxCommand(0x53, true, {kLinkAddress, 0x05})));
  EXPECT_EQ(Take(), Frames(StackUih0(MuxCommand(0x51, false, {kLinkAddress, 0x05}))));
  EXPECT_EQ(rf.remoteLineStatus, (std::vector<RfcommUser::Pair>{{kPort, 0x05}}));
}

TEST_F(RfcommCommands, UnansweredCommandIsReportedAndEndsTheChannel) {
  OpenMux();
  _TDLCI* link = OpenLink();
  ASSERT_NE(link, nullptr);
  InStack([&] { RfSetStat(link, 0xFF, 0); });
  Pump();
  EXPECT_EQ(Take(), Frames(StackUih0(MuxCommand(0xE3, true, {kLinkAddress, 0xCD}))));
  AdvanceMs(19999);
  EXPECT_TRUE(rf.acknowledged.empty());
  AdvanceMs(1);
  EXPECT_EQ(rf.acknowledged, (std::vector<RfcommUser::Pair>{{kPort, 0xE0}}));
  const std::vector<Signal> s = TakeSignals();
  ASSERT_EQ(s.size(), 1u);
  EXPECT_EQ(s[0].code, kL2DisconnectionRequest);
}

// Port settings and line status are commands a peer may leave unanswered. When the response
// time runs out the user hears that no response came; the multiplexer and the link stay, and the
// next command goes out and is acknowledged as usual.
struct OptionalCommand {
  const char* name;
  void (*send)(_TDLCI* link);
  Packet sent;      // the command's information field
  Packet response;  // the peer's answer when it does answer
  u8 kind;
};

class RfcommUnanswered : public RfcommPeerTest, public ::testing::WithParamInterface<OptionalCommand> {};

TEST_P(RfcommUnanswered, EndsTheCommandAndKeepsTheLink) {
  const OptionalCommand& c = GetParam();
  OpenMux();
  _TDLCI* link = OpenLink();
  ASSERT_NE(link, nullptr);
  InStack([&] { c.send(link); });
  Pump();
  EXPECT_EQ(Take(), Frames(StackUih0(c.sent)));
  AdvanceMs(19999);
  EXPECT_TRUE(rf.acknowledged.empty());
  AdvanceMs(1);
  EXPECT_EQ(rf.acknowledged, (std::vector<RfcommUser::Pair>{{kPort, static_cast<u8>(c.kind | kRfCommandUnanswered)}}));
  EXPECT_TRUE(TakeSignals().empty()) << "the channel was taken down";
  ASSERT_TRUE(MuxExists());
  EXPECT_EQ(Record(link).state, kDlciOpen);

  // The same command again, and a modem status behind it: both go out, both are answered and
  // acknowledged without the mark.
  rf.acknowledged.clear();
  InStack([&] {
    c.send(link);
    RfSetStat(link, 0x8C, 0);
  });
  Pump();
  EXPECT_EQ(Take(), Frames(StackUih0(c.sent), StackUih0(MuxCommand(0xE1, true, {kLinkAddress, 0x8D}))));
  Send(PeerUih0(c.response));
  Send(PeerUih0(MuxCommand(0xE1, false, {kLinkAddress, 0x8D})));
  EXPECT_EQ(rf.acknowledged, (std::vector<RfcommUser::Pair>{{kPort, c.kind}, {kPort, 0xE0}}));
  AdvanceMs(20000);
  EXPECT_EQ(rf.acknowledged.size(), 2u) << "an answered command timed out";
  EXPECT_TRUE(TakeSignals().empty());
  // Data still flows.
  EXPECT_TRUE(Write(link, {1}));
  EXPECT_EQ(Take().size(), 1u);
  Send(PeerData(kDlci, {0x42}));
  EXPECT_EQ(rf.received[kPort], Packet{0x42});
}

const TRPS kSettings{7, 0x03, 0, 0x11, 0x13, 0x0001};

// Port settings go to the peer only when their values differ from what was last agreed on the
// link: the peer's response to ours, or our answer to the peer's. Nothing is agreed until the
// peer has answered.
TEST_F(RfcommCommands, PortSettingsAlreadyAgreedAreNotSentAgain) {
  OpenMux();
  _TDLCI* link = OpenLink();
  ASSERT_NE(link, nullptr);
  const auto rpn = [](bool command, const TRPS& s) {
    return MuxCommand(0x91, command,
                      {kLinkAddress, s.baudRate, s.dataFormat, s.flowControl, s.xon, s.xoff,
                       static_cast<u8>(s.parameterMask & 0xFF), static_cast<u8>(s.parameterMask >> 8)});
  };
  // Whether setting `s` sent an RPN command, and that it sent nothing else.
  const auto sends = [&](const TRPS& s) {
    const bool result = InStack([&] { return RfSetRPN(link, &s); });
    Pump();
    const std::vector<Packet> frames = Take();
    EXPECT_EQ(result, !frames.empty());
    if (frames.empty()) return false;
    EXPECT_EQ(frames, Frames(StackUih0(rpn(true, s))));
    return true;
  };
  const TRPS first{7, 0x03, 0, 0x11, 0x13, 0x0001};
  const TRPS sameValuesOtherMask{7, 0x03, 0, 0x11, 0x13, 0x001E};
  const TRPS otherParity{7, 0x0B, 0, 0x11, 0x13, 0x0008};

  EXPECT_TRUE(sends(first));
  EXPECT_TRUE(sends(first)) << "not answered yet: nothing is agreed";
  Send(PeerUih0(rpn(false, first)));
  Send(PeerUih0(rpn(false, first)));
  EXPECT_FALSE(sends(first));
  EXPECT_FALSE(sends(sameValuesOtherMask));
  // Left unanswered, the new values are not agreed; the old ones no longer count either.
  EXPECT_TRUE(sends(otherParity));
  AdvanceMs(20000);
  // A peer that left them unanswered is sent no more, until it shows that it knows them.
  EXPECT_FALSE(sends(first));
  EXPECT_FALSE(sends(otherParity));
  // The peer answers with values of its own: those are what is agreed.
  const TRPS peers{3, 0x03, 0, 0x11, 0x13, 0x0000};
  Send(PeerUih0(rpn(false, peers)));
  EXPECT_FALSE(sends(peers));
  // The peer sets the settings itself; the user's answer is what is agreed.
  rf.rpnReply = TRPS{5, 0x02, 0, 0x11, 0x13, 0x3F7F};
  Send(PeerUih0(rpn(true, TRPS{5, 0x02, 0, 0x11, 0x13, 0x0003})));
  EXPECT_EQ(Take(), Frames(StackUih0(rpn(false, rf.rpnReply))));
  EXPECT_FALSE(sends(rf.rpnReply));
  // Two sent and the first answered: the second may yet change what the peer holds.
  EXPECT_TRUE(sends(first));
  EXPECT_TRUE(sends(otherParity));
  Send(PeerUih0(rpn(false, first)));
  EXPECT_TRUE(sends(first));
}

INSTANTIATE_TEST_SUITE_P(
    Commands, RfcommUnanswered,
    ::testing::Values(
        OptionalCommand{"PortSettings", [](_TDLCI* link) { RFC_RPN(link, true, false, &kSettings); },
                        MuxCommand(0x91, true, {kLinkAddress, 7, 0x03, 0, 0x11, 0x13, 0x01, 0x00}),
                        MuxCommand(0x91, false, {kLinkAddress, 7, 0x03, 0, 0x11, 0x13, 0x01, 0x00}), kRfCommandKindRPN},
        OptionalCommand{"LineStatus", [](_TDLCI* link) { RFC_RLS(link, true, 0x05); },
                        MuxCommand(0x51, true, {kLinkAddress, 0x05}), MuxCommand(0x51, false, {kLinkAddress, 0x05}),
                        kRfCommandKindRLS}),
    [](const ::testing::TestParamInfo<OptionalCommand>& info) { return info.param.name; });

}  // namespace
