// The multiplexer and its data links against a fake peer: opening from either side with the
// exact frames, the server channel rules, what SABM, UA, DM and DISC do (and do not do), the
// order of queued steps, and how links end.
#include "tests/stack/rfcomm/rfcomm_peer_fixture.h"

namespace {

using RfcommSession = RfcommPeerTest;

TEST_F(RfcommSession, PeerOpensMultiplexerAndLinkWithTheExactFrames) {
  lcid_ = PeerOpensChannel(kLink1, kPeerCid, Packet{0x01, 0x02, 127, 0});  // the peer takes 127 octets
  Send(Packet{0x03, 0x3F, 0x01, 0x1C});
  EXPECT_EQ(Take(), Frames(Packet{0x03, 0x73, 0x01, 0xD7}));
  Send(Packet{0x03, 0xEF, 0x15, 0x83, 0x11, 0x02, 0xF0, 0x07, 0x00, 0x79, 0x00, 0x00, 0x07, 0x70});
  EXPECT_EQ(Take(), Frames(Packet{0x01, 0xEF, 0x15, 0x81, 0x11, 0x02, 0xE0, 0x07, 0x00, 0x79, 0x00, 0x00,
                                               0x07, 0xAA}));
  Send(RfFrame(kDlci, 1, kSabmP));
  EXPECT_EQ(Take().size(), 2u);  // UA and the modem status
  ASSERT_EQ(rf.established.size(), 1u);
  EXPECT_EQ(rf.established[0].port, kPort);
  const _TDLCI link = Record(rf.established[0].link);
  EXPECT_EQ(link.frameSize, 120);  // the credit octet takes one of the 121
  EXPECT_EQ(link.txCredits, 7);
  EXPECT_EQ(link.rxWindow, 255);
  EXPECT_EQ(link.rxCreditsOut, 7);
}

TEST_F(RfcommSession, StackOpensALinkWithTheExactFrames) {
  _TDLCI* link = InStack([&] {
    return RfCreateCon(kPort, &kDevice1, kPsmRfcomm, 3, 0, 1, 0, 1, false, false, &rf.callbacks);
  });
  ASSERT_NE(link, nullptr);
  Pump();
  const std::vector<Signal> s = TakeSignals();
  ASSERT_EQ(s.size(), 1u);
  ASSERT_EQ(s[0].code, kL2ConnectionRequest);
  const StackRequest config = PeerAccepts(kLink1, {ReadLE16(&s[0].data[2]), s[0].identifier}, kPeerCid);
  Configure(kLink1, config, kPeerCid, Packet{0x01, 0x02, 127, 0});
  lcid_ = config.lcid;
  EXPECT_EQ(Take(), Frames(Packet{0x03, 0x3F, 0x01, 0x1C}));
  Send(RfFrame(0, 1, kUaF));
  // Server channel 3 is DLCI 6, priority 7.
  EXPECT_EQ(Take(), Frames(RfFrame(0, 1, kFrameUIH, MuxCommand(0x81, true, PnValues(6, 0xF, 7, 121, 7)))));
  Send(RfFrame(0, 0, kFrameUIH, MuxCommand(0x81, false, PnValues(6, 0xE, 7, 100, 3))));
  EXPECT_EQ(Take(), Frames(RfFrame(6, 1, kSabmP)));
  Send(RfFrame(6, 1, kUaF));
  EXPECT_EQ(Take(), Frames(RfFrame(0, 1, kFrameUIH, MuxCommand(0xE1, true, {0x1B, 0x01}))));
  ASSERT_EQ(rf.established.size(), 1u);
  EXPECT_EQ(rf.established[0].link, link);
  const _TDLCI record = Record(link);
  EXPECT_EQ(record.frameSize, 100);  // the remote lowered the proposal
  EXPECT_EQ(record.txCredits, 3);
  // Data go out as the initiator's: C/R 1, with the missing credits granted.
  ASSERT_TRUE(Write(link, {'a', 'b', 'c'}));
  EXPECT_EQ(Take(), Frames(RfFrame(6, 1, kFrameUIH | kRfControlPF, {'a', 'b', 'c'}, 255 - 7)));
}

TEST_F(RfcommSession, ServerChannelsOutsideOneToThirtyAreRefused) {
  for (u8 channel : {u8{0}, u8{31}, u8{63}}) {
    RFCOMMCallbacks callbacks{};
    EXPECT_FALSE(InStack([&] { return RfRegisterResponder(9, kPsmRfcomm, channel, &callbacks); })) << int{channel};
    EXPECT_EQ(InStack([&] { return RfCreateCon(9, &kDevice1, kPsmRfcomm, channel, 0, 1, 0, 1, false, false, &callbacks); }),
              nullptr)
        << int{channel};
    EXPECT_EQ(LastError(), kRfErrorBadChannel);
  }
  // Nothing was started for them.
  EXPECT_TRUE(TakeSignals().empty());
}

TEST_F(RfcommSession, RegistrationTable) {
  RFCOMMCallbacks callbacks{};
  EXPECT_FALSE(InStack([&] { return RfRegisterResponder(9, kPsmRfcomm, kChannel, &callbacks); }));
  EXPECT_EQ(LastError(), 0) << "a channel registered twice fails without an error code";
  for (u8 channel = 2; channel <= 16; ++channel) {
    ASSERT_TRUE(InStack([&] { return RfRegisterResponder(100 + channel, kPsmRfcomm, channel, &callbacks); }));
  }
  EXPECT_FALSE(InStack([&] { return RfRegisterResponder(17, kPsmRfcomm, 17, &callbacks); }));
  EXPECT_EQ(LastError(), kRfErrorTableFull);
  EXPECT_TRUE(InStack([&] { return RfUnregisterResponder(kPort); }));
  EXPECT_FALSE(InStack([&] { return RfUnregisterResponder(kPort); }));
  EXPECT_EQ(LastError(), kRfErrorNotRegistered);
}

TEST_F(RfcommSession, SabmRefusals) {
  lcid_ = PeerOpensChannel();
  // A data link before the multiplexer is open.
  Send(RfFrame(kDlci, 1, kSabmP));
  EXPECT_EQ(Take(), Frames(RfFrame(kDlci, 1, kDmF)));
  Send(RfFrame(0, 1, kSabmP));
  EXPECT_EQ(Take(), Frames(RfFrame(0, 1, kUaF)));
  // A server channel nobody registered, DLCI 1 (server channel 0), and the registered channel
  // with the direction bit of a server on the peer's own side (the peer opened the multiplexer).
  for (u8 dlci : {u8{4}, u8{1}, u8{kDlci | 1}}) {
    Send(RfFrame(dlci, 1, kSabmP));
    EXPECT_EQ(Take(), Frames(RfFrame(dlci, 1, kDmF))) << int{dlci};
  }
  // SABM without P is not acted on.
  Send(RfFrame(kDlci, 1, kFrameSABM));
  EXPECT_TRUE(Take().empty());
  EXPECT_TRUE(rf.established.empty());
}

// DLCIs no data link can ever use: server channel 0 (DLCI 1), server channel 31 (DLCIs 62 and
// 63), and DLCI 61 (server channel 30 on the side that opened the multiplexer), which lies past
// the DLCIs this stack gives links. Server channel 30 is registered here, so that only the DLCI
// stands in the way.
constexpr u8 kNeverOpened[] = {1, 61, 62, 63};

TEST_F(RfcommSession, SabmOnADlciNoLinkCanUseIsRefused) {
  ASSERT_TRUE(InStack([&] { return RfRegisterResponder(kPort + 1, kPsmRfcomm, 30, &rf.callbacks); }));
  OpenMux();
  for (u8 dlci : kNeverOpened) {
    Send(RfFrame(dlci, 1, kSabmP));
    EXPECT_EQ(Take(), Frames(RfFrame(dlci, 1, kDmF))) << "DLCI " << int{dlci};
  }
  // Only a SABM asking for an answer gets one; other frames there are dropped.
  Send(RfFrame(62, 1, kFrameSABM));
  Send(RfFrame(62, 1, kDiscP));
  Send(RfFrame(63, 1, kFrameUIH, {1, 2}));
  EXPECT_TRUE(Take().empty());
  EXPECT_TRUE(rf.established.empty());
  EXPECT_NE(OpenLink(), nullptr) << "the multiplexer goes on";
}

TEST_F(RfcommSession, SabmForMultiplexerWithoutServerChannelsIsRefused) {
  ASSERT_TRUE(InStack([&] { return RfUnregisterResponder(kPort); }));
  lcid_ = PeerOpensChannel();
  Send(RfFrame(0, 1, kSabmP));
  EXPECT_EQ(Take(), Frames(RfFrame(0, 1, kDmF)));
}

TEST_F(RfcommSession, ServerChannelServesOneLinkAndNegotiationBindsNothing) {
  OpenMux();
  // A second device negotiates for the same channel but never opens it.
  ConnectDevice(kDevice2, kLink2);
  const u16 second = PeerOpensChannel(kLink2, kPeerCid);
  Send(RfFrame(0, 1, kSabmP), kLink2, second);
  Send(PeerUih0(MuxCommand(0x81, true, PnValues(kDlci, 0xF, 7, 127, 7))), kLink2, second);
  Send(PeerUih0(MuxCommand(0x91, true, {kDlci << 2 | 3})), kLink2, second);
  EXPECT_EQ(Take(kLink2).size(), 3u);
  // The first device still gets the channel.
  ASSERT_NE(OpenLink(), nullptr);
  // Now it is taken: the second device is refused.
  Send(RfFrame(kDlci, 1, kSabmP), kLink2, second);
  EXPECT_EQ(Take(kLink2), Frames(RfFrame(kDlci, 1, kDmF)));
  EXPECT_EQ(rf.established.size(), 1u);
}

// The stack opens a link to the peer's server channel 1 on a fresh multiplexer and runs it to
// the SABM of the data link.
class RfcommOutgoing : public RfcommPeerTest {
 protected:
  _TDLCI* Create(u8 port, u8 channel) {
    return InStack([&] {
      return RfCreateCon(port, &kDevice1, kPsmRfcomm, channel, 0, 1, 0, 1, false, false, &rf.callbacks);
    });
  }
  // The peer accepts the stack's channel, after keeping it pending for `pendingMs`.
  void ChannelOpens(u32 pendingMs = 0) {
    Pump();
    const std::vector<Signal> s = TakeSignals();
    ASSERT_EQ(s.size(), 1u);
    if (pendingMs != 0) {
      SendSignal(kLink1, kL2ConnectionResponse, s[0].identifier, Le({kPeerCid, ReadLE16(&s[0].data[2]), kConnectPending, 0}));
      AdvanceMs(pendingMs);
    }
    const StackRequest config = PeerAccepts(kLink1, {ReadLE16(&s[0].data[2]), s[0].identifier}, kPeerCid);
    Configure(kLink1, config, kPeerCid);
    lcid_ = config.lcid;
  }
  // From the channel to the SABM of `dlci` (answering SABM 0 and PN when asked).
  // `pn` is the stack's PN when it has already been taken. It proposes the L2CAP payload
  // (545 octets by default) less the frame overhead.
  void RunToSabm(u8 dlci, Packet pn = {}) {
    if (pn.empty()) {
      ASSERT_EQ(Take(), Frames(RfFrame(0, 1, kSabmP)));
      Send(RfFrame(0, 1, kUaF));
      const std::vector<Packet> frames = Take();
      ASSERT_EQ(frames.size(), 1u);
      pn = frames[0];
    }
    ASSERT_EQ(pn, RfFrame(0, 1, kFrameUIH, MuxCommand(0x81, true, PnValues(dlci, 0xF, MakeDLCIPriority(dlci), 539, 7))));
    Send(RfFrame(0, 0, kFrameUIH, MuxCommand(0x81, false, PnValues(dlci, 0xE, 7, 127, 7))));
    ASSERT_EQ(Take(), Frames(RfFrame(dlci, 1, kSabmP)));
  }
  // Opens a link from port 1 to the peer's channel 1 (DLCI 2) and takes the frames that follow
  // the UA (the link's modem status).
  _TDLCI* OpenLinkToChannelOne() {
    _TDLCI* link = Create(1, 1);
    ChannelOpens();
    RunToSabm(2);
    Send(RfFrame(2, 1, kUaF));
    Take();
    return rf.established.empty() ? nullptr : link;
  }
};

TEST_F(RfcommOutgoing, NoStepStartsBeforeTheChannelExists) {
  ASSERT_NE(Create(1, 1), nullptr);
  ASSERT_NE(Create(2, 2), nullptr);  // the multiplexer is still waiting for its channel
  // The channel takes its time; the wait for the UA starts only when the SABM goes out.
  ChannelOpens(19000);
  ASSERT_EQ(Take(), Frames(RfFrame(0, 1, kSabmP)));
  AdvanceMs(1500);
  Send(RfFrame(0, 1, kUaF));
  const std::vector<Packet> pn = Take();
  ASSERT_EQ(pn.size(), 1u);
  RunToSabm(2, pn[0]);
  Send(RfFrame(2, 1, kUaF));
  // The link's modem status, and only now the second open starts with its PN.
  const std::vector<Packet> frames = Take();
  ASSERT_EQ(frames.size(), 2u);
  RunToSabm(4, frames[1]);
  Send(RfFrame(4, 1, kUaF));
  ASSERT_EQ(rf.established.size(), 2u);
  EXPECT_EQ(rf.established[0].port, 1);
  EXPECT_EQ(rf.established[1].port, 2);
}

// The test switches of qualification tests change what the opener negotiates.
class RfcommTestSwitches : public RfcommOutgoing {
 protected:
  // Sets the switches, creates a link to channel 1 and runs to the stack's first frame after
  // the multiplexer opened.
  Packet OpenWith(u32 switches) {
    InStack([&] { Rf().Flags4Quali = switches; });
    link_ = Create(1, 1);
    EXPECT_NE(link_, nullptr);
    ChannelOpens();
    EXPECT_EQ(Take(), Frames(RfFrame(0, 1, kSabmP)));
    Send(RfFrame(0, 1, kUaF));
    const std::vector<Packet> frames = Take();
    return frames.size() == 1 ? frames[0] : Packet{};
  }
  static Packet PnCommand(u8 cl, u16 n1, u8 k) {
    return RfFrame(0, 1, kFrameUIH, MuxCommand(0x81, true, PnValues(kDlci, cl, MakeDLCIPriority(kDlci), n1, k)));
  }
  static Packet PnResponse(u8 cl, u16 n1, u8 k) {
    return RfFrame(0, 0, kFrameUIH, MuxCommand(0x81, false, PnValues(kDlci, cl, 7, n1, k)));
  }
  u32 Switches() {
    return InStack([] { return Rf().Flags4Quali; });
  }
  _TDLCI* link_ = nullptr;
};

TEST_F(RfcommTestSwitches, NoNegotiationOpensTheLinkWithoutPnOrCredits) {
  EXPECT_EQ(OpenWith(kRfQualiNoNegotiation), RfFrame(kDlci, 1, kSabmP));
  EXPECT_EQ(Record(link_).creditFlow, 0);
}

TEST_F(RfcommTestSwitches, NoCreditOfferProposesNoCreditFlow) {
  EXPECT_EQ(OpenWith(kRfQualiNoCreditOffer), PnCommand(0x0, 539, 0));
  Send(PnResponse(0x0, 539, 0));
  EXPECT_EQ(Take(), Frames(RfFrame(kDlci, 1, kSabmP)));
  EXPECT_EQ(Record(link_).creditFlow, 0);
}

TEST_F(RfcommTestSwitches, SmallFramesLimitTheAgreedFrameSizeTo127) {
  EXPECT_EQ(OpenWith(kRfQualiSmallFrames), PnCommand(0xF, 539, 7));
  Send(PnResponse(0xE, 539, 7));
  EXPECT_EQ(Take(), Frames(RfFrame(kDlci, 1, kSabmP)));
  EXPECT_EQ(Record(link_).frameSize, 127);
}

TEST_F(RfcommTestSwitches, SecondPnIsSentOnceAndTheSwitchClears) {
  EXPECT_EQ(OpenWith(kRfQualiSecondPn | kRfQualiSmallFrames), PnCommand(0xF, 539, 7));
  Send(PnResponse(0xE, 300, 7));
  // Priority kept, N1 one less than answered, the answered CL, no credits; the open waits.
  EXPECT_EQ(Take(), Frames(PnCommand(0xE, 299, 0)));
  EXPECT_EQ(Switches(), kRfQualiSmallFrames) << "only the second-PN switch clears";
  Send(PnResponse(0xE, 299, 7));
  EXPECT_EQ(Take(), Frames(RfFrame(kDlci, 1, kSabmP)));
}

TEST_F(RfcommOutgoing, SabmOnADlciNoLinkCanUseIsRefused) {
  ASSERT_TRUE(InStack([&] { return RfRegisterResponder(kPort + 1, kPsmRfcomm, 30, &rf.callbacks); }));
  ASSERT_NE(Create(1, 1), nullptr);
  ChannelOpens();
  ASSERT_EQ(Take(), Frames(RfFrame(0, 1, kSabmP)));
  Send(RfFrame(0, 1, kUaF));
  const std::vector<Packet> pn = Take();
  ASSERT_EQ(pn.size(), 1u);
  // The peer answers the multiplexer's opener: its commands and our responses carry C/R 0.
  for (u8 dlci : kNeverOpened) {
    Send(RfFrame(dlci, 0, kSabmP));
    EXPECT_EQ(Take(), Frames(RfFrame(dlci, 0, kDmF))) << "DLCI " << int{dlci};
  }
  RunToSabm(2, pn[0]);
  Send(RfFrame(2, 1, kUaF));
  EXPECT_EQ(rf.established.size(), 1u) << "the open goes on";
}

TEST_F(RfcommOutgoing, DmActsOnlyOnItsOwnDlci) {
  ASSERT_NE(Create(1, 1), nullptr);
  ChannelOpens();
  RunToSabm(2);
  Send(RfFrame(4, 1, kDmF));  // some other DLCI
  Send(RfFrame(0, 1, kDmF));  // not even DLCI 0 is being opened now
  EXPECT_TRUE(rf.failed.empty());
  EXPECT_TRUE(MuxExists());
  Send(RfFrame(2, 1, kUaF));
  ASSERT_EQ(rf.established.size(), 1u);
}

TEST_F(RfcommOutgoing, DmOnTheOpeningLinkFailsItAndClosesTheUnusedMultiplexer) {
  ASSERT_NE(Create(1, 1), nullptr);
  ChannelOpens();
  RunToSabm(2);
  Send(RfFrame(2, 1, kDmF));
  EXPECT_EQ(rf.failed, Ends({{1, kRfReasonRefused}}));
  EXPECT_EQ(Take(), Frames(RfFrame(0, 1, kDiscP)));
  Send(RfFrame(0, 1, kUaF));
  EXPECT_FALSE(MuxExists());
  const std::vector<Signal> s = TakeSignals();
  ASSERT_EQ(s.size(), 1u);
  EXPECT_EQ(s[0].code, kL2DisconnectionRequest);
}

TEST_F(RfcommOutgoing, DiscForAnOpeningLinkEndsOnlyThatOpen) {
  ASSERT_NE(Create(1, 1), nullptr);
  ASSERT_NE(Create(2, 2), nullptr);
  ChannelOpens();
  RunToSabm(2);
  Send(RfFrame(2, 1, kDiscP));
  EXPECT_EQ(rf.failed, Ends({{1, kRfReasonRemoteDisc}}));
  // DM for the DISC, then the next open goes on with its negotiation.
  const std::vector<Packet> after = Take();
  ASSERT_EQ(after.size(), 2u);
  EXPECT_EQ(after[0], RfFrame(2, 0, kDmF));  // a response of the initiator: C/R 0
  Send(RfFrame(0, 0, kFrameUIH, MuxCommand(0x81, false, PnValues(4, 0xE, 7, 127, 7))));
  EXPECT_EQ(Take(), Frames(RfFrame(4, 1, kSabmP)));
}

TEST_F(RfcommOutgoing, ClosingTheLastLinkClosesTheMultiplexerAndChannel) {
  _TDLCI* link = OpenLinkToChannelOne();
  ASSERT_NE(link, nullptr);
  ASSERT_TRUE(InStack([&] { return RfCloseCon(link); }));
  Pump();
  EXPECT_EQ(Take(), Frames(RfFrame(2, 1, kDiscP)));
  Send(RfFrame(2, 1, kUaF));
  EXPECT_EQ(rf.closed, Ends({{1, kRfReasonLocalDisc}}));
  EXPECT_EQ(Take(), Frames(RfFrame(0, 1, kDiscP)));
  Send(RfFrame(0, 1, kUaF));
  EXPECT_FALSE(MuxExists());
  EXPECT_EQ(TakeSignals().size(), 1u);
}

TEST_F(RfcommOutgoing, OpenWhileTheMultiplexerClosesReconnectsTheChannel) {
  _TDLCI* link = OpenLinkToChannelOne();
  ASSERT_NE(link, nullptr);
  ASSERT_TRUE(InStack([&] { return RfCloseCon(link); }));
  Pump();
  Take();
  Send(RfFrame(2, 1, kUaF));
  EXPECT_EQ(Take(), Frames(RfFrame(0, 1, kDiscP)));
  // A new open arrives while DLCI 0 is closing: it waits.
  ASSERT_NE(Create(3, 1), nullptr);
  EXPECT_TRUE(Take().empty());
  // DLCI 0 closed: the channel goes and is asked for again.
  Send(RfFrame(0, 1, kUaF));
  std::vector<Signal> s = TakeSignals();
  ASSERT_EQ(s.size(), 1u);
  ASSERT_EQ(s[0].code, kL2DisconnectionRequest);
  SendSignal(kLink1, kL2DisconnectionResponse, s[0].identifier, s[0].data);
  ChannelOpens();
  RunToSabm(2);
  Send(RfFrame(2, 1, kUaF));
  ASSERT_EQ(rf.established.size(), 2u);
  EXPECT_EQ(rf.established[1].port, 3);
}

TEST_F(RfcommOutgoing, SeventeenthStepIsRefused) {
  ASSERT_NE(Create(1, 1), nullptr);  // three steps: open 0, negotiate 2, open 2
  for (u8 channel = 2; channel <= 7; ++channel) ASSERT_NE(Create(channel, channel), nullptr);  // two each: 15
  EXPECT_EQ(Create(8, 8), nullptr);  // needs two, one is left
  EXPECT_EQ(LastError(), kRfErrorQueueFull);
  // What the refused open had queued and created is gone again; the others stay.
  InStack([&] {
    const _TRfSM* mux = FindMuxByAddress(&kDevice1, kPsmRfcomm);
    ASSERT_NE(mux, nullptr);
    EXPECT_EQ(mux->nextStepCount, 15u);
    EXPECT_EQ(FindDLCI(mux, 16), nullptr);
    EXPECT_NE(FindDLCI(mux, 14), nullptr);
  });
  // A link whose open is queued already is not opened twice.
  EXPECT_EQ(Create(1, 1), nullptr);
  EXPECT_EQ(LastError(), kRfErrorDlciInUse);
  InStack([&] { EXPECT_NE(FindDLCI(FindMuxByAddress(&kDevice1, kPsmRfcomm), 2), nullptr); });
}

TEST_F(RfcommOutgoing, MinimumDurationHoldsTheDiscBack) {
  _TDLCI* link = OpenLinkToChannelOne();
  ASSERT_NE(link, nullptr);
  InStack([&] { RfSetMinimumConnectionDuration(link, 5000); });
  AdvanceMs(1200);
  ASSERT_TRUE(InStack([&] { return RfCloseCon(link); }));
  Pump();
  EXPECT_TRUE(Take().empty());
  AdvanceMs(3999);
  EXPECT_TRUE(Take().empty());
  AdvanceMs(1);
  EXPECT_EQ(Take(), Frames(RfFrame(2, 1, kDiscP)));
}

TEST_F(RfcommOutgoing, UnansweredSabmEndsTheMultiplexer) {
  ASSERT_NE(Create(1, 1), nullptr);
  ChannelOpens();
  RunToSabm(2);
  AdvanceMs(20000);
  EXPECT_EQ(rf.failed, Ends({{1, kRfReasonMuxDeleted}}));
  EXPECT_FALSE(MuxExists());
  EXPECT_EQ(TakeSignals().size(), 1u);  // the channel is disconnected
}

// While the user is asked for a PIN the stack's waits for answers are lengthened to 120 s.
TEST_F(RfcommOutgoing, PinBeingAskedLengthensTheWaitForTheAnswer) {
  ASSERT_NE(Create(1, 1), nullptr);
  ChannelOpens();
  RunToSabm(2);
  host.pinAnswer = kHostAnswerPending;
  InStack([] { L2PINReq(&kDevice1); });
  AdvanceMs(119000);
  EXPECT_TRUE(rf.failed.empty()) << "timed out before 120 s";
  AdvanceMs(2000);
  EXPECT_EQ(rf.failed, Ends({{1, kRfReasonMuxDeleted}}));
}

TEST_F(RfcommSession, LinksEndWithTheirReason) {
  OpenMux();
  ASSERT_NE(OpenLink(), nullptr);
  Send(RfFrame(kDlci, 1, kDiscP));
  EXPECT_EQ(Take(), Frames(RfFrame(kDlci, 1, kUaF)));
  EXPECT_EQ(rf.closed, Ends({{kPort, kRfReasonRemoteDisc}}));
  // A DISC for a DLCI without a link is answered with DM.
  Send(RfFrame(kDlci, 1, kDiscP));
  EXPECT_EQ(Take(), Frames(RfFrame(kDlci, 1, kDmF)));
  // The channel goes: the link opened again hears the channel's reason.
  ASSERT_NE(OpenLink(), nullptr);
  PeerDisconnects(kLink1, lcid_, kPeerCid);
  ASSERT_EQ(rf.closed.size(), 2u);
  EXPECT_FALSE(MuxExists());
}

}  // namespace
