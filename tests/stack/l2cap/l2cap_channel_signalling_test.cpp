// The L2CAP channel layer against a hand-driven peer: channels opened from either side, their
// configuration and closing, the stack's time limits, and how the stack answers (or ignores)
// what a peer sends on the signalling channel.
#include "tests/stack/l2cap/l2cap_peer_fixture.h"

namespace {

using Signals = std::vector<Signal>;

// The two ids come in the order in which the rejected request names them. For a request that has
// no scid, such as a Configuration Request, the tests pass 0.
Packet RejectInvalidCid(u16 dcid, u16 scid) { return Le({kRejectInvalidCid, dcid, scid}); }

class L2capChannels : public L2capPeerTest {};

TEST_F(L2capChannels, ChannelIdsStartAtTheFirstDynamicIdAndTheLowestFreeIsReused) {
  const u16 first = OpenIncoming(kLink1, 0x0050);
  const u16 second = OpenIncoming(kLink1, 0x0051);
  EXPECT_EQ(first, 0x0040);
  EXPECT_EQ(second, 0x0041);
  // Only the first id becomes free; 0x0041 is still in use. The next channel must get 0x0040 and
  // not 0x0042.
  PeerDisconnects(kLink1, first, 0x0050);
  EXPECT_EQ(OpenIncoming(kLink1, 0x0052), 0x0040);
}

TEST_F(L2capChannels, AcceptedChannelIsConfiguredAndEstablishedOnce) {
  const StackRequest stackConfig = PeerConnects(kLink1, 0x0050);  // checks the answers
  EXPECT_EQ(stackConfig.lcid, 0x0040);
  // Zero marks a request that got no identifier and so has no timer.
  EXPECT_NE(stackConfig.identifier, 0);
  EXPECT_TRUE(user.established.empty()) << "nothing is open before both sides are configured";
  Configure(kLink1, stackConfig, 0x0050);
  ASSERT_EQ(user.established.size(), 1u);
  EXPECT_EQ(user.established[0].lcid, 0x0040);
  EXPECT_EQ(user.established[0].psm, kPsm);
  EXPECT_EQ(std::memcmp(user.established[0].address.octet, kDevice1.octet, 6), 0);
  // One confirmation, for the stack's own Configuration Request. The peer's request leads to no
  // confirmation.
  EXPECT_EQ(user.configCfm, std::vector<u16>{kConfigSuccess});
  EXPECT_TRUE(TakeSignals().empty());
}

TEST_F(L2capChannels, RefusedConnectionRequestsCreateNoChannel) {
  OpenIncoming(kLink1, 0x0050);  // takes 0x0040 and the peer's channel 0x0050
  // The responses repeat the peer's channel so that the peer can match them. In the short request
  // that field is missing and 0 stands in its place. Wrong lengths are refused with the PSM
  // result, unusable peer channels with the one for resources.
  const struct {
    const char* name;
    Packet request;
    Packet response;  // dcid, scid, result, status
  } cases[] = {
      {"PSM nobody registered", Le({0x1003, 0x0060}), Le({0, 0x0060, kConnectRefusedPsm, 0})},
      {"request longer than its fields", Le({kPsm, 0x0060, 0x0000}), Le({0, 0x0060, kConnectRefusedPsm, 0})},
      {"request shorter than its fields", Le({kPsm}), Le({0, 0, kConnectRefusedPsm, 0})},
      {"peer channel repeated on the link", Le({kPsm, 0x0050}), Le({0, 0x0050, kConnectRefusedNoResources, 0})},
      {"peer channel below the dynamic range", Le({kPsm, 0x0001}),
       Le({0, 0x0001, kConnectRefusedNoResources, 0})},
  };
  u8 identifier = 0x60;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SendSignal(kLink1, kL2ConnectionRequest, ++identifier, c.request);
    EXPECT_EQ(TakeSignals(), (Signals{{kL2ConnectionResponse, identifier, c.response}}));
    // 0x0041 is the id the next channel would get, since 0x0040 is taken. It must not exist even
    // though a response was sent.
    EXPECT_FALSE(ChannelExists(0x0041));
  }
  // The channel opened at the start is neither announced again nor closed by the requests that
  // named its peer channel.
  EXPECT_EQ(user.established.size(), 1u);
  EXPECT_TRUE(user.disconnected.empty());
}

// Each channel costs the stack memory and time; a remote device that asks for thousands is held
// to a few per link. Channels the stack opened to it do not count.
TEST_F(L2capChannels, ARemoteDeviceHoldsAtMostSixteenChannelsPerLink) {
  // These two exist before the peer asks for anything. If they counted, only 14 of its requests
  // would be accepted.
  OpenOutgoing(kDevice1, kLink1, 0x0090);
  OpenOutgoing(kDevice1, kLink1, 0x0091);
  ConnectDevice(kDevice2, kLink2);
  // The peer's requests on `handle` from `count` channels from `firstScid` on; returns the
  // stack's channels for those accepted, and checks that the others are refused for resources.
  const auto request = [this](u16 handle, u16 firstScid, int count) {
    std::vector<u16> accepted;
    for (int i = 0; i < count; ++i) {
      const u16 scid = static_cast<u16>(firstScid + i);
      SendSignal(handle, kL2ConnectionRequest, 0x21, Le({kPsm, scid}));
      const Signals s = TakeSignals(handle);
      // An accepted request also brings the stack's Configuration Request, so only the first
      // signal is judged. The size is checked before the fields are read: the stack's channel is
      // at octet 0 and the result at octet 4.
      if (!s.empty() && s[0].code == kL2ConnectionResponse && s[0].data.size() == 8 &&
          ReadLE16(&s[0].data[4]) == kConnectSuccess) {
        accepted.push_back(ReadLE16(&s[0].data[0]));
        continue;
      }
      // A refusal must be the only signal; a Configuration Request after it would belong to a
      // channel that should not exist.
      EXPECT_EQ(s, (Signals{{kL2ConnectionResponse, 0x21, Le({0, scid, kConnectRefusedNoResources, 0})}})) << i;
    }
    return accepted;
  };
  const std::vector<u16> first = request(kLink1, 0x0100, 100);
  EXPECT_EQ(first.size(), 16u);
  // The peer channels begin at 0x0100 here too. Peer channel ids need to be unique only within
  // their link.
  EXPECT_EQ(request(kLink2, 0x0100, 20).size(), 16u) << "each link has its own";
  // One closed by the peer makes room for one more.
  PeerDisconnects(kLink1, first[3], 0x0103);
  // Two requests for one free place: the first takes it and the second is refused.
  EXPECT_EQ(request(kLink1, 0x0200, 2).size(), 1u);
  int channels = 0;
  InStack([&] {
    for (TUsedCIDs* c = FirstCID(); c != nullptr; c = NextCID(c)) ++channels;
  });
  // Two opened by the stack and sixteen on each link. The channel closed above was replaced by one
  // new one, so the sum is 34.
  EXPECT_EQ(channels, 2 + 16 + 16);
}

// A request the stack has no memory for is refused, so that the peer need not wait for an
// answer that would never come.
TEST_F(L2capChannels, ConnectionRequestWithoutMemoryForTheChannelIsRefused) {
  // Code, identifier, a data length of 4, then the PSM and the peer's channel. The packet is built
  // here and sent as plain ACL data below.
  const Packet request = Cat({Packet{kL2ConnectionRequest, 0x31}, Le({4, kPsm, 0x0050})});
  // The received packet's own buffer is the first allocation, the channel record the second.
  host.FailAllocation(2);
  SendAcl(kLink1, true, Cat({Le({static_cast<u16>(request.size()), kL2SignallingChannel}), request}));
  // Zero turns the failure off again, before anything else needs memory.
  host.FailAllocation(0);
  // The response carries the request's identifier 0x31, so the peer can end its wait for exactly
  // this request.
  EXPECT_EQ(TakeSignals(), (Signals{{kL2ConnectionResponse, 0x31, Le({0, 0x0050, kConnectRefusedNoResources, 0})}}));
  EXPECT_FALSE(ChannelExists(0x0040));
  EXPECT_EQ(LastError(), kL2ErrorNoChannelRecord);
}

// A request without options means 672, yet some peers then send frames of 48 octets at most:
// the stack states its receive MTU in every request, whichever side opened the channel.
TEST_F(L2capChannels, StackConfigurationRequestStatesTheDefaultReceiveMtuToo) {
  SendSignal(kLink1, kL2ConnectionRequest, 0x21, Le({kPsm, 0x0050}));
  Signals s = TakeSignals();
  ASSERT_EQ(s.size(), 2u);
  EXPECT_EQ(s[1].code, kL2ConfigurationRequest);
  // The peer's channel 0x0050, flags 0, then the MTU option with two octets of value: 0x02A0 is
  // 672, low octet first.
  EXPECT_EQ(s[1].data, (Packet{0x50, 0x00, 0x00, 0x00, kL2OptionMtu, 0x02, 0xA0, 0x02}));

  // The same check for a channel opened by the stack. Here its Configuration Request follows the
  // peer's Connection Response.
  const StackRequest request = StackConnects(kDevice1, kLink1);
  SendSignal(kLink1, kL2ConnectionResponse, request.identifier, Le({0x0077, request.lcid, kConnectSuccess, 0}));
  s = TakeSignals();
  ASSERT_EQ(s.size(), 1u);
  EXPECT_EQ(s[0].code, kL2ConfigurationRequest);
  EXPECT_EQ(s[0].data, (Packet{0x77, 0x00, 0x00, 0x00, kL2OptionMtu, 0x02, 0xA0, 0x02}));
}

TEST_F(L2capChannels, RegistrationWithAnotherReceiveMtuAnnouncesItAndTakesSuchPayloads) {
  // Set before the peer connects, since the Configuration Request sent right after the acceptance
  // has to state the new value.
  ASSERT_TRUE(InStack([] { return L2SetReceiveMtu(kPsm, 1000); }));
  SendSignal(kLink1, kL2ConnectionRequest, 0x21, Le({kPsm, 0x0050}));
  const Signals s = TakeSignals();
  ASSERT_EQ(s.size(), 2u);
  EXPECT_EQ(s[0], (Signal{kL2ConnectionResponse, 0x21, Le({0x0040, 0x0050, kConnectSuccess, 0})}));
  EXPECT_EQ(s[1].code, kL2ConfigurationRequest);
  EXPECT_EQ(s[1].data, StackConfigData(0x0050, 1000));
  Configure(kLink1, {0x0040, s[1].identifier}, 0x0050);
  ASSERT_EQ(user.LastChannel(), 0x0040);
  SendFrame(kLink1, 0x0040, Pattern(1000, 3));
  // One octet more than was announced. The frame is dropped, and the list below holds just the
  // first payload.
  SendFrame(kLink1, 0x0040, Pattern(1001, 4));
  EXPECT_EQ(user.payloads[0x0040], std::vector<std::vector<u8>>{Pattern(1000, 3)});
}

TEST_F(L2capChannels, OutgoingChannelIsAskedForOnTheOpenLinkAndOpens) {
  // The fixture has already opened the link to this device, so the Connection Request can go out
  // at once.
  const StackRequest request = StackConnects(kDevice1, kLink1);  // checks the request
  EXPECT_EQ(request.lcid, 0x0040);
  EXPECT_NE(request.identifier, 0);
  EXPECT_TRUE(TakeHciCommands(kOpCreateConnection).empty()) << "the link is open already";
  const StackRequest config = PeerAccepts(kLink1, request, 0x0077);
  Configure(kLink1, config, 0x0077);
  ASSERT_EQ(user.established.size(), 1u);
  EXPECT_EQ(user.established[0].lcid, 0x0040);
  ASSERT_TRUE(Write(0x0040, Pattern(5)));
  const std::vector<AclOut> out = TakeDataPackets();
  ASSERT_EQ(out.size(), 1u);
  // The header carries 0x0077, which the peer gave in its response. The stack's own 0x0040 serves
  // for the opposite direction.
  EXPECT_EQ(out[0].data, Cat({Le({5, 0x0077}), Pattern(5)})) << "data goes to the peer's channel";
}

TEST_F(L2capChannels, OutgoingChannelWithoutALinkWaitsForTheLinkTheStackCreates) {
  // No link to kDevice2 exists yet, so the request has to be kept until there is one.
  InStack([] { L2CA_ConnectReq(kPsm, &kDevice2, 0, 1, 0, 0, 1, false, false, false); });
  Pump();
  const std::vector<Packet> create = TakeHciCommands(kOpCreateConnection);
  ASSERT_EQ(create.size(), 1u);
  EXPECT_EQ(Packet(create[0].begin(), create[0].begin() + 6), Packet(kDevice2.octet, kDevice2.octet + 6));
  // The channel request must not be sent before the controller reports the link.
  EXPECT_TRUE(TakeSignals(kLink2).empty());
  // The event carries the status, the new handle, the address, the link type and the encryption
  // mode. The address is what ties the handle to the waiting request.
  controller.Send(FakeController::Event(
      kEvConnectionComplete, Cat({Packet{kStatusSuccess}, Le({kLink2}), Packet(kDevice2.octet, kDevice2.octet + 6),
                                  Packet{kLinkTypeAcl, 0x00}})));
  Pump();
  const Signals s = TakeSignals(kLink2);
  ASSERT_EQ(s.size(), 1u);
  EXPECT_EQ(s[0].code, kL2ConnectionRequest);
  // The request names the stack's channel 0x0040, which the peer will repeat in its response.
  EXPECT_EQ(s[0].data, Le({kPsm, 0x0040}));
  EXPECT_TRUE(TakeSignals(kLink1).empty());
}

TEST_F(L2capChannels, PendingConnectionResponseGivesTheRequestNinetySeconds) {
  const StackRequest request = StackConnects(kDevice1, kLink1);
  // A pending response names no peer channel yet, hence the 0 in front. It extends the wait and
  // does not end the request.
  SendSignal(kLink1, kL2ConnectionResponse, request.identifier, Le({0, request.lcid, kConnectPending, 0}));
  EXPECT_TRUE(TakeSignals().empty());
  // 5.5 seconds, past the limit an unanswered request normally has.
  AdvanceMs(5500);
  EXPECT_TRUE(ChannelExists(request.lcid)) << "the 5-second limit no longer holds";
  // Together 89.5 seconds, just short of the 90.
  AdvanceMs(84000);
  EXPECT_TRUE(ChannelExists(request.lcid));
  EXPECT_TRUE(user.noCon.empty());
  // Together 90.1 seconds. The request ends as a time-out: the channel goes, and the user hears of
  // it once.
  AdvanceMs(600);
  EXPECT_FALSE(ChannelExists(request.lcid));
  EXPECT_EQ(user.timeOuts, std::vector<u16>{request.lcid});
  ASSERT_EQ(user.noCon.size(), 1u);
  EXPECT_EQ(user.noCon[0].reason, kReasonRequestTimeout);
  EXPECT_EQ(std::memcmp(user.noCon[0].address.octet, kDevice1.octet, 6), 0);
  EXPECT_EQ(LastError(), kL2ErrorRequestTimeout);
}

TEST_F(L2capChannels, FailedConnectionRequestEndsTheChannelWithNoCon) {
  // Another channel keeps the link up between the cases.
  OpenIncoming(kLink1, 0x0070);
  enum Answer { kNone, kRefusal, kReject };
  const struct {
    const char* name;
    Answer answer;
    // Used only in the case without an answer. The two others end the channel as soon as the
    // peer's signal is handled, without any time passing.
    u32 waitMs;
    int reason;
    bool timeOut;
  } cases[] = {
      {"no answer", kNone, 5100, kReasonRequestTimeout, true},
      {"refusal for security", kRefusal, 0, kReasonPeerRefusedBase + kConnectRefusedSecurity, false},
      {"command rejected", kReject, 0, kReasonRequestTimeout, true},
  };
  // The reason for a refusal is kReasonPeerRefusedBase plus the peer's result code, so the user
  // can tell why. A rejected command is reported like a missing answer, with the time-out notice
  // and the same reason, only at once.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    user.noCon.clear();
    user.timeOuts.clear();
    const StackRequest request = StackConnects(kDevice1, kLink1);
    if (c.answer == kRefusal) {
      SendSignal(kLink1, kL2ConnectionResponse, request.identifier,
                 Le({0, request.lcid, kConnectRefusedSecurity, 0}));
    } else if (c.answer == kReject) {
      SendSignal(kLink1, kL2CommandReject, request.identifier, Le({kRejectNotUnderstood}));
    } else {
      // Stops 0.1 seconds short of the limit of 5, then goes on to 5.1, so the limit is checked
      // from both sides.
      AdvanceMs(4900);
      EXPECT_TRUE(ChannelExists(request.lcid)) << "gone before its time";
      AdvanceMs(c.waitMs - 4900);
    }
    EXPECT_FALSE(ChannelExists(request.lcid));
    ASSERT_EQ(user.noCon.size(), 1u);
    EXPECT_EQ(user.noCon[0].reason, c.reason);
    EXPECT_EQ(user.timeOuts.size(), c.timeOut ? 1u : 0u);
    // The peer never had this channel open, so no Disconnection Request may follow.
    EXPECT_TRUE(TakeSignals().empty());
  }
  EXPECT_TRUE(user.disconnected.empty()) << "the other channel is untouched";
}

TEST_F(L2capChannels, ConfigurationRequestIsAnsweredAccordingToItsOptions) {
  // An MTU of 40 is answered with the least acceptable value, 48. Type 0x85 is the unknown type
  // 0x05 with the top bit set, which marks a hint that may be skipped. The last option claims 4
  // octets of value where 2 follow, so the command cannot be read and is rejected as a whole.
  const struct {
    const char* name;
    Packet options;
    u8 answerCode;
    Packet answer;  // after the scid and flags of a Configuration Response
  } cases[] = {
      {"MTU below the least every device takes", Packet{kL2OptionMtu, 2, 40, 0}, kL2ConfigurationResponse,
       Cat({Le({kConfigUnacceptable}), Packet{kL2OptionMtu, 2, 48, 0}})},
      {"the default MTU", Cat({Packet{kL2OptionMtu, 2}, Le({672})}), kL2ConfigurationResponse, Le({kConfigSuccess})},
      {"no options", {}, kL2ConfigurationResponse, Le({kConfigSuccess})},
      {"unknown option, echoed whole", Packet{0x05, 3, 0xAA, 0xBB, 0xCC}, kL2ConfigurationResponse,
       Cat({Le({kConfigUnknownOptions}), Packet{0x05, 3, 0xAA, 0xBB, 0xCC}})},
      {"unknown hint is ignored", Packet{0x85, 2, 0xAA, 0xBB}, kL2ConfigurationResponse, Le({kConfigSuccess})},
      {"option runs past the command", Packet{kL2OptionMtu, 4, 0xA0, 0x02}, kL2CommandReject,
       Le({kRejectNotUnderstood})},
  };
  // The channels of earlier cases stay open on the link, and a repeated peer channel would be
  // refused, so each case takes the next one.
  u16 scid = 0x0050;
  u8 identifier = 0x30;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const StackRequest config = PeerConnects(kLink1, ++scid);
    SendSignal(kLink1, kL2ConfigurationRequest, ++identifier, Cat({Le({config.lcid, 0}), c.options}));
    // A Command Reject has no scid or flags in front, so they are added only to the Configuration
    // Responses.
    const Packet expected = c.answerCode == kL2CommandReject ? c.answer : Cat({Le({scid, 0}), c.answer});
    EXPECT_EQ(TakeSignals(), (Signals{{c.answerCode, identifier, expected}}));
  }
}

// The least MTU holds for every channel, also for a user who would take the peer's values as
// they come.
TEST_F(L2capChannels, PeerMtuBelowTheLeastIsRefusedWhateverTheUserAnswers) {
  constexpr u16 kTakesAnything = 0x1003;
  // Only ConfigIndi is set; the other callbacks stay null. The user registered here therefore
  // takes part in the configuration and in nothing else.
  TCBStruct callbacks{};
  // The user hands the peer's MTU straight back as accepted, so a refusal of 0 or 47 must come
  // from the stack itself.
  callbacks.ConfigIndi = [](u16 lcid, u16 mtu, TQoS flow, u16, bool) { L2CA_ConfigRsp(lcid, mtu, flow); };
  ASSERT_TRUE(InStack([&] { return L2RegisterHL(kTakesAnything, &callbacks); }));
  // 47 and 48 lie on either side of the limit. Zero is included because it could be mistaken for
  // an MTU that was not stated.
  const struct {
    u16 mtu;
    Packet answer;  // after the scid and flags of the Configuration Response
  } cases[] = {
      {0, Cat({Le({kConfigUnacceptable}), MtuOption(48)})},
      {47, Cat({Le({kConfigUnacceptable}), MtuOption(48)})},
      {48, Le({kConfigSuccess})},
      {49, Le({kConfigSuccess})},
  };
  u16 scid = 0x0050;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mtu);
    SendSignal(kLink1, kL2ConnectionRequest, 0x21, Le({kTakesAnything, ++scid}));
    const Signals opened = TakeSignals();
    // The Connection Response and the stack's own Configuration Request. The first of them gives
    // the stack's channel in its first field.
    ASSERT_EQ(opened.size(), 2u);
    const u16 lcid = ReadLE16(&opened[0].data[0]);
    SendSignal(kLink1, kL2ConfigurationRequest, 0x31, Cat({Le({lcid, 0}), MtuOption(c.mtu)}));
    EXPECT_EQ(TakeSignals(), (Signals{{kL2ConfigurationResponse, 0x31, Cat({Le({scid, 0}), c.answer})}}));
  }
}

TEST_F(L2capChannels, ConfigurationRequestForNoChannelBeingConfiguredIsRejectedAsInvalidCid) {
  const StackRequest waiting = StackConnects(kDevice1, kLink1);  // waits for Connection Response
  // Opened and then closed from the stack's side, so that the channel still exists while it waits
  // for the peer's answer.
  const u16 open = OpenIncoming(kLink1, 0x0051);
  InStack([&] { L2CA_DisconnectReq(open); });
  Pump();
  // Takes the stack's request out of the way, so that each case below sees just its own reject.
  ASSERT_EQ(TakeSignals().size(), 1u);  // the stack's Disconnection Request
  // All three are answered alike: an existing channel that is not in its configuration phase looks
  // to the peer like an unknown one.
  const struct {
    const char* name;
    u16 dcid;
  } cases[] = {
      {"unknown channel", 0x0077},
      {"channel waiting for the peer's Connection Response", waiting.lcid},
      {"channel waiting for the peer's Disconnection Response", open},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SendSignal(kLink1, kL2ConfigurationRequest, 0x33, Le({c.dcid, 0}));
    // A Configuration Request names one channel only, so the second id in the reject is 0.
    EXPECT_EQ(TakeSignals(), (Signals{{kL2CommandReject, 0x33, RejectInvalidCid(c.dcid, 0)}}));
  }
  EXPECT_EQ(user.established.size(), 1u);
}

TEST_F(L2capChannels, ConfigurationUnfinishedAfterTwentySecondsIsDisconnected) {
  const StackRequest config = PeerConnects(kLink1, 0x0050);
  // The peer accepts the stack's configuration but never sends its own.
  SendSignal(kLink1, kL2ConfigurationResponse, config.identifier, Le({config.lcid, 0, kConfigSuccess}));
  // The peer's response has ended the request's own 5-second limit. What still runs is the
  // 20-second limit for the whole configuration, which has 0.1 seconds left.
  AdvanceMs(19900);
  EXPECT_TRUE(TakeSignals().empty());
  AdvanceMs(200);
  const Signals s = TakeSignals();
  ASSERT_EQ(s.size(), 1u);
  EXPECT_EQ(s[0].code, kL2DisconnectionRequest);
  // The peer's channel comes first, because it is the destination seen from the stack.
  EXPECT_EQ(s[0].data, Le({0x0050, config.lcid}));
  EXPECT_EQ(LastError(), kL2ErrorConfigTimeout);
  EXPECT_TRUE(user.established.empty());
}

TEST_F(L2capChannels, ReconfigurationKeepsTheChannelAndIsNotAnnouncedAgain) {
  const u16 lcid = OpenIncoming(kLink1, 0x0050);
  // Two rounds, so that a channel which has been reconfigured once can be reconfigured again.
  for (u16 mtu : {u16{500}, u16{600}}) {
    SCOPED_TRACE(mtu);
    SendSignal(kLink1, kL2ConfigurationRequest, 0x51, Cat({Le({lcid, 0}), Packet{kL2OptionMtu, 2}, Le({mtu})}));
    const Signals s = TakeSignals();
    // The peer's request makes the stack send its own request first and then the response, in this
    // order.
    ASSERT_EQ(s.size(), 2u) << ::testing::PrintToString(s);
    EXPECT_EQ(s[0].code, kL2ConfigurationRequest) << "the stack's own request, once";
    EXPECT_EQ(s[0].data, StackConfigData(0x0050));
    EXPECT_EQ(s[1], (Signal{kL2ConfigurationResponse, 0x51, Le({0x0050, 0, kConfigSuccess})}));
    SendFrame(kLink1, lcid, Pattern(3, static_cast<u8>(mtu)));  // data still flows meanwhile
    // The stack's request needs its answer, with the identifier it was sent with, before the
    // channel is settled again.
    SendSignal(kLink1, kL2ConfigurationResponse, s[0].identifier, Le({lcid, 0, kConfigSuccess}));
    EXPECT_TRUE(TakeSignals().empty());
    // The length check must use the new value at once: after 500 was agreed, 501 is refused and
    // 500 accepted.
    EXPECT_FALSE(Write(lcid, Pattern(mtu + 1u))) << "the peer's new MTU holds";
    EXPECT_TRUE(Write(lcid, Pattern(mtu)));
  }
  // Still the one announcement from the opening; the user is not told of a new channel.
  EXPECT_EQ(user.established.size(), 1u);
  EXPECT_EQ(user.payloads[lcid].size(), 2u);
}

TEST_F(L2capChannels, DisconnectionRequestIsAnsweredOnlyForItsOwnChannel) {
  const u16 lcid = OpenIncoming(kLink1, 0x0050);
  // The stack's channel is right but the peer's is not the one it was opened with. Such a request
  // gets no answer, not even a reject.
  SendSignal(kLink1, kL2DisconnectionRequest, 0x41, Le({lcid, 0x0051}));
  EXPECT_TRUE(TakeSignals().empty()) << "a request naming another peer channel is ignored";
  EXPECT_TRUE(ChannelExists(lcid));
  // Here the stack's channel does not exist, so the peer is told so, with both ids as it sent
  // them.
  SendSignal(kLink1, kL2DisconnectionRequest, 0x42, Le({0x0077, 0x0050}));
  EXPECT_EQ(TakeSignals(), (Signals{{kL2CommandReject, 0x42, RejectInvalidCid(0x0077, 0x0050)}}));
  EXPECT_TRUE(user.disconnected.empty());

  PeerDisconnects(kLink1, lcid, 0x0050, 0x43);
  EXPECT_FALSE(ChannelExists(lcid));
  ASSERT_EQ(user.disconnected.size(), 1u);
  EXPECT_EQ(user.disconnected[0].lcid, lcid);
  EXPECT_EQ(user.disconnected[0].reason, kReasonPeerDisconnected);
}

TEST_F(L2capChannels, LinkOfTheLastChannelClosedByThePeerGoesAfterTenIdleSeconds) {
  const u16 lcid = OpenIncoming(kLink1, 0x0050);
  PeerDisconnects(kLink1, lcid, 0x0050);
  // 9.9 seconds. The link is kept for a while in case the peer opens another channel on it.
  AdvanceMs(9900);
  EXPECT_TRUE(TakeHciCommands(kOpDisconnect).empty());
  AdvanceMs(200);
  // The handle followed by reason 0x13, which tells the other side that the user ended the
  // connection.
  EXPECT_EQ(TakeHciCommands(kOpDisconnect), std::vector<Packet>{Cat({Le({kLink1}), Packet{0x13}})});
}

TEST_F(L2capChannels, LastChannelClosedByTheStackTakesTheLinkDownAtOnce) {
  const u16 lcid = OpenIncoming(kLink1, 0x0050);
  InStack([&] { L2CA_DisconnectReq(lcid); });
  Pump();
  const Signals s = TakeSignals();
  ASSERT_EQ(s.size(), 1u);
  EXPECT_EQ(s[0].code, kL2DisconnectionRequest);
  EXPECT_EQ(s[0].data, Le({0x0050, lcid}));
  // The ids stand in the same order as in the stack's request, not swapped.
  SendSignal(kLink1, kL2DisconnectionResponse, s[0].identifier, Le({0x0050, lcid}));
  // 0 confirms that the peer answered; a missing answer gives kDisconnectTimedOut instead.
  EXPECT_EQ(user.disconnectCfm, std::vector<u16>{0});
  ASSERT_EQ(user.disconnected.size(), 1u);
  EXPECT_EQ(user.disconnected[0].reason, kReasonLocalDisconnect);
  // No time was advanced, so no idle period lies between the end of the channel and the command.
  EXPECT_EQ(TakeHciCommands(kOpDisconnect), std::vector<Packet>{Cat({Le({kLink1}), Packet{0x13}})});
}

TEST_F(L2capChannels, UnansweredDisconnectionRequestIsConfirmedAsTimedOut) {
  const u16 lcid = OpenIncoming(kLink1, 0x0050);
  InStack([&] { L2CA_DisconnectReq(lcid); });
  Pump();
  AdvanceMs(4900);
  EXPECT_TRUE(user.disconnectCfm.empty());
  AdvanceMs(200);
  // The user gets a confirmation even when the peer never answers, so code waiting for it does not
  // hang.
  EXPECT_EQ(user.disconnectCfm, std::vector<u16>{kDisconnectTimedOut});
  // The channel is removed all the same, and its id becomes free.
  EXPECT_FALSE(ChannelExists(lcid));
}

TEST_F(L2capChannels, EchoInformationAndUnknownCommandsAreAnswered) {
  // An echo returns its data unchanged. Information type 1 is answered with result 0 and the MTU
  // 672, type 2 with result 1 for not supported. An Information Request too short for its type is
  // rejected like an unknown command.
  const struct {
    const char* name;
    u8 code;
    Packet data;
    Signal answer;  // identifier 0x55
  } cases[] = {
      {"echo with data", kL2EchoRequest, Packet{0x01, 0x02, 0x00, 0xFF}, {kL2EchoResponse, 0x55, Packet{0x01, 0x02, 0x00, 0xFF}}},
      {"empty echo", kL2EchoRequest, {}, {kL2EchoResponse, 0x55, {}}},
      {"connectionless MTU", kL2InformationRequest, Le({1}), {kL2InformationResponse, 0x55, Le({1, 0, 672})}},
      {"other information", kL2InformationRequest, Le({2}), {kL2InformationResponse, 0x55, Le({2, 1})}},
      {"information without its type", kL2InformationRequest, {}, {kL2CommandReject, 0x55, Le({kRejectNotUnderstood})}},
      {"unknown command", 0x1F, Packet{0x01, 0x02}, {kL2CommandReject, 0x55, Le({kRejectNotUnderstood})}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SendSignal(kLink1, c.code, 0x55, c.data);
    EXPECT_EQ(TakeSignals(), Signals{c.answer});
  }
}

TEST_F(L2capChannels, AnswerToALongEchoNeverExceedsTheControllerBuffer) {
  // The requests arrive whole in one packet (the stack reads ACL packets of up to 1021 octets);
  // the answers go to a controller whose buffers hold 339. An echo answer must fit one of them:
  // a longer echo is refused with the size that fits.
  constexpr u16 kFits = kControllerAclSize - kL2SignallingHeaders;
  // The reject holds 4 octets of data: the reason and the length that would have fitted, so the
  // peer can ask again with less.
  const Packet refused = Cat({Packet{kL2CommandReject, 0x55}, Le({4, kRejectSignallingMtuExceeded, kFits})});
  // The two headers take 8 octets, 4 of the frame and 4 of the command. An echo of 331 octets thus
  // fills the 339 exactly, and 332 is the first length refused.
  const struct {
    const char* name;
    u16 length;
    Packet answer;  // the signalling frame's payload
  } cases[] = {
      {"the longest echo that fits", kFits, Cat({Packet{kL2EchoResponse, 0x55}, Le({kFits}), Pattern(kFits)})},
      {"one octet longer", kFits + 1, refused},
      {"far longer", 400, refused},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SendSignal(kLink1, kL2EchoRequest, 0x55, Pattern(c.length));
    // Taken as raw ACL packets rather than as joined signals, because the number of packets is the
    // point here.
    const std::vector<AclOut> out = TakeAllAcl();
    for (const AclOut& p : out) EXPECT_LE(p.data.size(), kControllerAclSize);
    ASSERT_EQ(out.size(), 1u) << "one answer, in one packet";
    EXPECT_TRUE(out[0].start);
    EXPECT_EQ(out[0].data, Cat({Le({static_cast<u16>(c.answer.size()), kL2SignallingChannel}), c.answer}));
  }
}

TEST_F(L2capChannels, ConnectionResponseCountsOnlyForTheRequestItAnswers) {
  ConnectDevice(kDevice2, kLink2);
  // Two requests wait at the same time on one link, so that an answer can be given with the
  // identifier of one and the channel of the other.
  const StackRequest other = StackConnects(kDevice1, kLink1);
  const StackRequest request = StackConnects(kDevice1, kLink1);
  // The cast keeps the sum in one octet, so a high identifier wraps round.
  const u8 wrongId = static_cast<u8>(request.identifier + 7);
  // Each case has one wrong item and the others right: the identifier, the link or the channel. A
  // response must fit in all three to count.
  const struct {
    const char* name;
    u16 handle;
    u8 identifier;
    u16 scid;
  } cases[] = {
      {"wrong identifier", kLink1, wrongId, request.lcid},
      {"another link", kLink2, request.identifier, request.lcid},
      {"another channel", kLink1, request.identifier, other.lcid},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The responses claim success. Had one been taken, a Configuration Request would go out on one
    // of the links.
    SendSignal(c.handle, kL2ConnectionResponse, c.identifier, Le({0x0077, c.scid, kConnectSuccess, 0}));
    EXPECT_TRUE(TakeSignals(kLink1).empty());
    EXPECT_TRUE(TakeSignals(kLink2).empty());
  }
  // Answers of another kind carrying the request's identifier do not end it either.
  SendSignal(kLink1, kL2EchoResponse, request.identifier, {});
  SendSignal(kLink1, kL2InformationResponse, request.identifier, Le({1, 0, 672}));
  EXPECT_TRUE(TakeSignals(kLink1).empty());
  EXPECT_TRUE(ChannelExists(request.lcid));
  EXPECT_TRUE(ChannelExists(other.lcid));
  // The right answer still opens the channel; the other request is still served too.
  Configure(kLink1, PeerAccepts(kLink1, request, 0x0077), 0x0077);
  Configure(kLink1, PeerAccepts(kLink1, other, 0x0078), 0x0078);
  // Both opened, so the answers ignored above did no harm to either request.
  EXPECT_EQ(user.established.size(), 2u);
}

TEST_F(L2capChannels, ConfigurationAndDisconnectionResponsesCountOnlyForTheirRequest) {
  const StackRequest config = PeerConnects(kLink1, 0x0050);
  // The peer's side is configured first. After that the channel waits only for the answer to the
  // stack's own request, and a wrongly accepted one would open it.
  SendSignal(kLink1, kL2ConfigurationRequest, 0x31, Le({config.lcid, 0}));
  TakeSignals();
  // The channel and the result are right; only the identifier is one too high.
  SendSignal(kLink1, kL2ConfigurationResponse, static_cast<u8>(config.identifier + 1), Le({config.lcid, 0, 0}));
  EXPECT_TRUE(user.established.empty()) << "an answer to no request opened the channel";
  SendSignal(kLink1, kL2ConfigurationResponse, config.identifier, Le({config.lcid, 0, 0}));
  ASSERT_EQ(user.established.size(), 1u);

  InStack([&] { L2CA_DisconnectReq(config.lcid); });
  Pump();
  const Signals s = TakeSignals();
  ASSERT_EQ(s.size(), 1u);
  // This answer has a wrong identifier, the next one a wrong peer channel.
  SendSignal(kLink1, kL2DisconnectionResponse, static_cast<u8>(s[0].identifier + 1), Le({0x0050, config.lcid}));
  SendSignal(kLink1, kL2DisconnectionResponse, s[0].identifier, Le({0x0051, config.lcid}));
  EXPECT_TRUE(ChannelExists(config.lcid)) << "neither answer fits the request";
  EXPECT_TRUE(user.disconnectCfm.empty());
  // With the identifier and both channels right the same response ends the channel.
  SendSignal(kLink1, kL2DisconnectionResponse, s[0].identifier, Le({0x0050, config.lcid}));
  EXPECT_FALSE(ChannelExists(config.lcid));
}

TEST_F(L2capChannels, InputFromAnotherLinkNeverReachesAChannelOfTheFirst) {
  ConnectDevice(kDevice2, kLink2);
  const u16 first = OpenIncoming(kLink1, 0x0040);
  // The stack's own ids are shared by the links, so the second channel gets 0x0041 although the
  // peer ids are equal.
  const u16 second = OpenIncoming(kLink2, 0x0040);  // the same peer channel id, on its own link
  ASSERT_EQ(first, 0x0040);
  ASSERT_EQ(second, 0x0041);

  // Each frame names an existing, open channel but comes over the other link. The id alone must
  // not be enough to reach it.
  SendFrame(kLink2, first, Pattern(4));
  SendFrame(kLink1, second, Pattern(4));
  EXPECT_TRUE(user.payloads[first].empty());
  EXPECT_TRUE(user.payloads[second].empty());

  // Asks for an MTU of 48 on the first link's channel. If it took effect, the write of 672 octets
  // at the end would be refused.
  SendSignal(kLink2, kL2ConfigurationRequest, 0x61, Cat({Le({first, 0}), Packet{kL2OptionMtu, 2, 48, 0}}));
  // For this link the channel does not exist, so the answer is the same as for an unknown id.
  EXPECT_EQ(TakeSignals(kLink2), (Signals{{kL2CommandReject, 0x61, RejectInvalidCid(first, 0)}}));
  // The peer channel 0x0040 is right for the first channel too, so only the link tells the request
  // apart.
  SendSignal(kLink2, kL2DisconnectionRequest, 0x62, Le({first, 0x0040}));
  EXPECT_EQ(TakeSignals(kLink2), (Signals{{kL2CommandReject, 0x62, RejectInvalidCid(first, 0x0040)}}));
  EXPECT_TRUE(TakeSignals(kLink1).empty());
  EXPECT_TRUE(user.disconnected.empty());

  // The first channel is as it was: open, with the peer's MTU unchanged.
  SendFrame(kLink1, first, Pattern(4, 9));
  EXPECT_EQ(user.payloads[first], std::vector<std::vector<u8>>{Pattern(4, 9)});
  EXPECT_TRUE(Write(first, Pattern(672)));
}

TEST_F(L2capChannels, BeyondThirtyTwoOutstandingRequestsOneGoesWithIdentifierZeroAndNoTimer) {
  std::vector<StackRequest> requests;
  // The requests are left unanswered, so each keeps its identifier in use. The 33rd finds none
  // free.
  for (int i = 0; i < 33; ++i) requests.push_back(StackConnects(kDevice1, kLink1));
  for (int i = 0; i < 32; ++i) EXPECT_NE(requests[static_cast<std::size_t>(i)].identifier, 0) << i;
  EXPECT_EQ(requests[32].identifier, 0);
  AdvanceMs(5100);
  // The 32 with an identifier time out after 5 seconds and are reported. The 33rd is still sent,
  // but its channel remains until something else ends it.
  EXPECT_EQ(user.noCon.size(), 32u);
  EXPECT_TRUE(ChannelExists(requests[32].lcid)) << "a request without identifier has no timer";
}

TEST_F(L2capChannels, RequestTimerOfARemovedChannelLeavesTheNextChannelWithItsIdAlone) {
  OpenIncoming(kLink1, 0x0070);  // keeps the link
  // Channels closed while the stack's request is outstanding take their requests with them:
  // more of them than requests may be outstanding leave every identifier to the next channel.
  for (u16 scid = 0x0100; scid < 0x0100 + 2 * kMaxOutstandingRequests; ++scid) {
    const StackRequest closed = PeerConnects(kLink1, scid);
    // Zero here would mean that an earlier closed channel still held its identifier.
    EXPECT_NE(closed.identifier, 0);
    PeerDisconnects(kLink1, closed.lcid, scid);
  }
  // Counted with just the first channel left, as the number to return to once the next one is
  // removed.
  const std::size_t armed = host.ArmedTimers();
  const StackRequest old = PeerConnects(kLink1, 0x0050);  // the stack's Configuration Request is outstanding
  EXPECT_NE(old.identifier, 0);
  AdvanceMs(3000);
  PeerDisconnects(kLink1, old.lcid, 0x0050);
  EXPECT_EQ(host.ArmedTimers(), armed) << "the removed channel's timers still run";
  const StackRequest fresh = PeerConnects(kLink1, 0x0051);
  // The new channel must have the old id, or a timer left over from the old one could not hit it
  // and the test would prove nothing.
  ASSERT_EQ(fresh.lcid, old.lcid);
  EXPECT_NE(fresh.identifier, 0);
  // The old request would now be 5.5 seconds old, the new one is 2.5.
  AdvanceMs(2500);  // the old request's 5 seconds are over
  EXPECT_TRUE(ChannelExists(fresh.lcid));
  EXPECT_TRUE(user.timeOuts.empty());
  // The new request is now 5.1 seconds old. It times out by its own timer, once.
  AdvanceMs(2600);  // the new request's are
  EXPECT_EQ(user.timeOuts, std::vector<u16>{fresh.lcid});
  EXPECT_FALSE(ChannelExists(fresh.lcid));
}

// The user closes a channel whose configuration the peer has not answered: the Configuration
// Request's timer, which runs on, no longer speaks for the channel, and the disconnection
// ends as the peer answers it.
TEST_F(L2capChannels, RequestTimerTheChannelNoLongerWaitsForLeavesItAlone) {
  OpenIncoming(kLink1, 0x0070);  // keeps the link
  const StackRequest config = PeerConnects(kLink1, 0x0050);
  // Two of the Configuration Request's 5 seconds are left when the user closes the channel.
  AdvanceMs(3000);
  InStack([&] { L2CA_DisconnectReq(config.lcid); });
  Pump();
  const Signals s = TakeSignals();
  ASSERT_EQ(s.size(), 1u);
  ASSERT_EQ(s[0].code, kL2DisconnectionRequest);
  // The Configuration Request is now 5.5 seconds old, the Disconnection Request only 2.5 and
  // within its own limit. A time-out seen here would come from the wrong timer.
  AdvanceMs(2500);  // the Configuration Request's 5 seconds are over
  EXPECT_TRUE(user.timeOuts.empty());
  EXPECT_TRUE(ChannelExists(config.lcid));
  SendSignal(kLink1, kL2DisconnectionResponse, s[0].identifier, Le({0x0050, config.lcid}));
  // 0 and not kDisconnectTimedOut: the disconnection ended by the peer's answer.
  EXPECT_EQ(user.disconnectCfm, std::vector<u16>{0});
  ASSERT_EQ(user.disconnected.size(), 1u);
  EXPECT_EQ(user.disconnected[0].reason, kReasonLocalDisconnect);
}

TEST_F(L2capChannels, ConfigurationTimerOfARemovedChannelLeavesTheNextChannelWithItsIdAlone) {
  OpenIncoming(kLink1, 0x0070);  // keeps the link
  const std::size_t armed = host.ArmedTimers();
  const StackRequest old = PeerConnects(kLink1, 0x0050);
  // The answer ends the 5-second timer of the request. The peer's own configuration is still
  // missing, so the 20-second limit goes on.
  SendSignal(kLink1, kL2ConfigurationResponse, old.identifier, Le({old.lcid, 0, kConfigSuccess}));
  AdvanceMs(10000);
  PeerDisconnects(kLink1, old.lcid, 0x0050);
  EXPECT_EQ(host.ArmedTimers(), armed) << "the removed channel's timers still run";
  const StackRequest fresh = PeerConnects(kLink1, 0x0051);
  // As the new channel has the old id, a leftover timer that knows only the id would disconnect
  // it.
  ASSERT_EQ(fresh.lcid, old.lcid);
  SendSignal(kLink1, kL2ConfigurationResponse, fresh.identifier, Le({fresh.lcid, 0, kConfigSuccess}));
  // 20.5 seconds for the old channel, 10.5 for the new one.
  AdvanceMs(10500);  // the old channel's 20 seconds are over
  EXPECT_TRUE(TakeSignals().empty());
  // The new channel is now 20.5 seconds old, and its own limit disconnects it.
  AdvanceMs(10000);  // the new channel's are
  const Signals s = TakeSignals();
  ASSERT_EQ(s.size(), 1u);
  EXPECT_EQ(s[0].code, kL2DisconnectionRequest);
  EXPECT_EQ(s[0].data, Le({0x0051, fresh.lcid}));
}

}  // namespace

namespace {

// A controller with the smallest buffers: even a signalling answer may not fit one of them.
class L2capSmallBuffers : public L2capPeerTest {
 protected:
  // Set in the constructor because that runs before SetUp, where a fixture normally brings the
  // stack up. A test body would be too late to change the size the controller announces.
  L2capSmallBuffers() { aclSize = 27; }
};

TEST_F(L2capSmallBuffers, SignallingAnswerLongerThanABufferGoesOutInPieces) {
  SendSignal(kLink1, kL2ConnectionRequest, 0x21, Le({kPsm, 0x0050}));
  // Removes the Connection Response and the stack's Configuration Request, so that only the answer
  // under test is left to take.
  TakeSignals();
  Packet unknown(40, 0xAA);
  unknown[0] = 0x05;  // an option type nobody knows
  // The option's length leaves out its own type and length octets: 40 less 2.
  unknown[1] = 38;
  // An unknown option is echoed whole in the response, which is what makes the answer longer than
  // one buffer.
  SendSignal(kLink1, kL2ConfigurationRequest, 0x22, Cat({Le({0x0040, 0}), unknown}));
  const std::vector<AclOut> sent = TakeAllAcl();
  ASSERT_GE(sent.size(), 2u);
  for (const AclOut& packet : sent) EXPECT_LE(packet.data.size(), 27u);
  // Joined in sending order, the pieces must give back the complete frame. A piece sent twice or
  // out of place would show.
  Packet joined;
  for (const AclOut& packet : sent) joined.insert(joined.end(), packet.data.begin(), packet.data.end());
  // The response's data is 6 octets of fields and 40 of option. With 4 of command header the frame
  // announces 50, and with its own header it is 54 octets long, two full buffers of 27.
  EXPECT_EQ(joined, Cat({Le({static_cast<u16>(4 + 6 + unknown.size()), kL2SignallingChannel}),
                         Packet{kL2ConfigurationResponse, 0x22}, Le({static_cast<u16>(6 + unknown.size()), 0x0050, 0,
                                                                    kConfigUnknownOptions}),
                         unknown}));
}

}  // namespace
