// What becomes of the stack's connection requests: which registrations they are recorded in,
// when they are consumed, and how each way a link cannot be had is reported.
#include "stack/hci/acl_links.h"
#include "stack/hci/hci_commands.h"
#include "tests/stack/l2cap/l2cap_peer_fixture.h"

namespace {

constexpr u16 kAnyPsm = 0;
constexpr u16 kServedOnlyByAnyPsm = 0x2005;
constexpr u8 kPageTimeout = 0x04;

class L2capConnectRequests : public L2capPeerTest {
 protected:
  void AskFor(u16 psm, const BD_ADDR& address) {
    // Runs inside the stack, and the pump afterwards lets the request's effects arrive before a
    // test looks at them.
    InStack([&] { L2CA_ConnectReq(psm, &address, 0, 1, 0, 0, 1, false, false, false); });
    Pump();
  }
  void LinkComes(const BD_ADDR& address, u16 handle, u8 status = kStatusSuccess) {
    // Builds the event's parameters in wire order: status, handle (low byte first), six address
    // octets, link type, encryption off. The same helper reports failure: pass an error status and
    // a handle that names no link.
    controller.Send(FakeController::Event(
        kEvConnectionComplete,
        Cat({Packet{status}, Le({handle}), Packet(address.octet, address.octet + 6), Packet{kLinkTypeAcl, 0x00}})));
    Pump();
  }
  bool HasLinkRecord(const BD_ADDR& address) {
    return InStack([&] { return BD_ADDR2OpenLink(&address) != nullptr; });
  }
};

TEST_F(L2capConnectRequests, RequestServedThroughTheRegistrationForEveryPsmIsConsumedByItsChannel) {
  ASSERT_TRUE(InStack([&] { return user.Register(kAnyPsm); }));
  AskFor(kServedOnlyByAnyPsm, kDevice2);
  LinkComes(kDevice2, kLink2);
  const std::vector<Signal> first = TakeSignals(kLink2);
  ASSERT_EQ(first.size(), 1u);
  // The signal must carry the PSM that was asked for, not the 0 it was registered under, followed
  // by the local channel 0x0040: bytes 05 20 40 00.
  EXPECT_EQ(first[0].data, Le({kServedOnlyByAnyPsm, 0x0040}));
  const StackRequest config = PeerAccepts(kLink2, {0x0040, first[0].identifier}, 0x0050);
  Configure(kLink2, config, 0x0050);
  ASSERT_EQ(user.established.size(), 1u);
  LoseLink(kLink2, kStatusUserEndedConnection);
  EXPECT_TRUE(user.noCon.empty()) << "the channel was open: it is reported as disconnected";

  // A later request whose link cannot be made fails once: the first request was served and
  // must not fail a second time.
  AskFor(kServedOnlyByAnyPsm, kDevice2);
  LinkComes(kDevice2, kNoHandle, kPageTimeout);
  // Exactly one report: had the first request stayed recorded after its channel opened, this
  // failure would be reported for it too, making two.
  ASSERT_EQ(user.noCon.size(), 1u);
  EXPECT_EQ(user.noCon[0].reason, kPageTimeout);
}

TEST_F(L2capConnectRequests, RequestNobodyServesAsksNothingOfTheControllerAndRecordsNoLink) {
  AskFor(0x3333, kDevice2);
  EXPECT_TRUE(TakeHciCommands(kOpCreateConnection).empty());
  EXPECT_FALSE(HasLinkRecord(kDevice2));
  EXPECT_TRUE(user.noCon.empty()) << "no registration: nobody to tell";
}

TEST_F(L2capConnectRequests, FullLinkTableFailsTheRequestThroughNoConAndRecordsNothing) {
  // Adds kMaxAclLinks - 1 links, each with an address and handle of its own: i = 1 gives first
  // octet 0x11 and handle 0x0021.
  for (int i = 1; i < kMaxAclLinks; ++i) {
    const BD_ADDR device = Address({0x10 + i, 0x22, 0x33, 0x44, 0x55, 0x66});
    ConnectDevice(device, static_cast<u16>(0x0020 + i));
  }
  const BD_ADDR oneTooMany = Address({0x7F, 0x22, 0x33, 0x44, 0x55, 0x66});
  AskFor(kPsm, oneTooMany);
  // The refusal comes before any page is sent, so the failure has to be reported by the stack
  // itself, not by a controller event.
  EXPECT_TRUE(TakeHciCommands(kOpCreateConnection).empty());
  EXPECT_FALSE(HasLinkRecord(oneTooMany));
  ASSERT_EQ(user.noCon.size(), 1u);
  EXPECT_EQ(std::memcmp(user.noCon[0].address.octet, oneTooMany.octet, 6), 0);
  EXPECT_EQ(user.noCon[0].reason, kStatusRejectedLimitedResources);
}

TEST_F(L2capConnectRequests, ControllerResetFailsWaitingChannelsNamingTheirDevice) {
  StackConnects(kDevice1, kLink1);  // left unanswered: the channel waits
  InStack([] { HCI_Reset(); });
  Pump();
  ASSERT_EQ(user.noCon.size(), 1u);
  EXPECT_EQ(user.noCon[0].reason, kReasonControllerReset);
  EXPECT_EQ(std::memcmp(user.noCon[0].address.octet, kDevice1.octet, 6), 0)
      << "the user must learn which device its channel was with";
  // The channel record must go together with the report, otherwise 0x0040 would outlive the link
  // it belonged to.
  EXPECT_FALSE(ChannelExists(0x0040));
}

}  // namespace
