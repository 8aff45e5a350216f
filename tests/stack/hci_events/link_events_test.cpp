// Links coming up and going down: connection requests, Connection Complete with the role
// policy, Disconnection Complete, and the Command Status failures of the commands behind them.
#include <algorithm>

#include "tests/stack/hci_events/hci_event_fixture.h"

namespace {

using C = FakeController;
using HciEventsLinks = HciEventsFixture;

// Plays the controller's side of link set-up and tear-down and checks the commands the stack
// answers with, its link records and the failures it reports. Tests bring links up by injecting
// Connection Complete, either unasked or after a request of the stack. For a requested link the
// stack first settles the role switch policy and holds the L2CAP channels back meanwhile. The
// remaining tests refuse, cross or never answer commands, then check that records, time-outs and
// waiting commands are settled. Commands are answered either by Serve or by an injected event, and
// the queue moves on only after such an answer.
bool Contains(const std::vector<u16>& opcodes, u16 opcode) {
  return std::find(opcodes.begin(), opcodes.end(), opcode) != opcodes.end();
}

// ---- incoming links ----

TEST_F(HciEventsLinks, AclRequestsAreAcceptedRemainingSlaveAndScoRequestsRefused) {
  // After the address come three octets of device class and the link type, which alone decides
  // between accepting and refusing here.
  InjectEvent(kEvConnectionRequest, WithAddress({}, peer, {0x04, 0x01, 0x20, kLinkTypeAcl}));
  EXPECT_EQ(controller.TakePackets(),
            std::vector<Packet>{C::Command(kOpAcceptConnectionRequest, WithAddress({}, peer, {kRoleSlave}))});
  // Answers the accept command; until then the queue would keep the rejection of the next request
  // back.
  InjectCommandStatus(kOpAcceptConnectionRequest, kStatusSuccess);
  InjectEvent(kEvConnectionRequest, WithAddress({}, otherPeer, {0x04, 0x01, 0x20, kLinkTypeSco}));
  EXPECT_EQ(controller.TakePackets(),
            std::vector<Packet>{C::Command(kOpRejectConnectionRequest,
                                           WithAddress({}, otherPeer, {kStatusRejectedLimitedResources}))});
}

TEST_F(HciEventsLinks, LinkMadeByTheRemoteIsRecordedAndGetsOurPacketTypes) {
  // Set before the link comes up, because the value is sent as soon as Connection Complete
  // arrives. Handle 0x002A and types 0x0018 both go out low octet first.
  InStack([] { L2SetPacketType(0x0018); });
  InjectEvent(kEvConnectionComplete, ConnectionCompleteParameters(kStatusSuccess, 0x002A, peer));
  EXPECT_EQ(controller.TakePackets(), std::vector<Packet>{C::Command(kOpChangePacketType, {0x2A, 0x00, 0x18, 0x00})});
  const TLinks link = LinkOf(peer);
  EXPECT_EQ(link.state, LinkOpen);
  EXPECT_EQ(link.handle, 0x002A);
  EXPECT_FALSE(link.initiator);
  // The device that sets up a link starts as its master, so for a link made by the remote we are
  // the slave.
  EXPECT_EQ(link.role, kRoleSlave);
  EXPECT_TRUE(InStack([] { return HcBBActive(); }));
}

TEST_F(HciEventsLinks, SecondSuccessForALiveLinkIsIgnored) {
  OpenIncomingLink(peer, 0x0001);
  // The same device again under handle 2. The record must keep handle 1; taking the new handle
  // would cut the live link off from its later events.
  InjectEvent(kEvConnectionComplete, ConnectionCompleteParameters(kStatusSuccess, 0x0002, peer));
  EXPECT_TRUE(controller.TakePackets().empty());
  EXPECT_EQ(LinkOf(peer).handle, 0x0001);
  EXPECT_EQ(InStack([] { return CH2OpenLink(0x0002); }), nullptr);
}

// ---- links the stack makes: role policy ----

struct PolicyCase {
  // Becomes part of the test name, so it must be unique and may not contain spaces.
  const char* name;
  u16 settings;                   // what Read Link Policy Settings returns
  std::vector<u16> expectedSent;  // the commands that follow
};
// Makes GoogleTest print the case name in failure messages instead of the raw bytes of the struct.
void PrintTo(const PolicyCase& c, std::ostream* os) { *os << c.name; }


class HciEventsLinkPolicy : public HciEventsFixture, public ::testing::WithParamInterface<PolicyCase> {};

// Follows a link made by the stack: Connection Complete leads to a read of the link policy, and
// bit 0 of the answer, which permits role switches, decides the rest. If it is set, the channels
// open at once; if not, the settings are written back with it and the channels wait for that
// answer too.
TEST_P(HciEventsLinkPolicy, MasterMakesSureTheRemoteMaySwitchBeforeChannelsOpen) {
  const PolicyCase& c = GetParam();
  RequestLink(peer);
  InjectEvent(kEvConnectionComplete, ConnectionCompleteParameters(kStatusSuccess, 0x0005, peer));
  // Nothing else is sent at this point; the channels stay delayed until the answer has been looked
  // at.
  EXPECT_EQ(controller.TakePackets(), std::vector<Packet>{C::Command(kOpReadLinkPolicySettings, {0x05, 0x00})});
  EXPECT_TRUE(LinkOf(peer).l2ConnectionDelayed);

  InjectCommandComplete(kOpReadLinkPolicySettings,
                        {0x00, 0x05, 0x00, static_cast<u8>(c.settings & 0xFF), static_cast<u8>(c.settings >> 8)});
  const std::vector<Packet> sent = controller.TakePackets();
  std::vector<u16> opcodes;
  for (const Packet& p : sent) opcodes.push_back(OpcodeOf(p));
  EXPECT_EQ(opcodes, c.expectedSent);
  // Empty when bit 0 was already set; the write and its answer are then skipped and just the final
  // check applies.
  if (!sent.empty()) {
    // Adds the role switch bit and keeps the others: 0x0004 becomes 0x0005. Writing a bare 0x0001
    // would turn off a mode that had been allowed.
    const u16 written = static_cast<u16>(c.settings | 0x0001);
    EXPECT_EQ(sent[0], C::Command(kOpWriteLinkPolicySettings, {0x05, 0x00, static_cast<u8>(written & 0xFF),
                                                                static_cast<u8>(written >> 8)}));
    EXPECT_TRUE(LinkOf(peer).l2ConnectionDelayed) << "the channels wait for the write";
    InjectCommandComplete(kOpWriteLinkPolicySettings, {0x00, 0x05, 0x00});
  }
  // Holds on both paths: after the read alone, or after the write has been confirmed.
  EXPECT_FALSE(LinkOf(peer).l2ConnectionDelayed);
}

// 0x0005 has bit 0 set, so no command follows; 0x0004 lacks it, so exactly one write does.
INSTANTIATE_TEST_SUITE_P(Settings, HciEventsLinkPolicy,
                         ::testing::Values(PolicyCase{"switchAlreadyAllowed", 0x0005, {}},
                                           PolicyCase{"switchNotAllowed", 0x0004, {kOpWriteLinkPolicySettings}}),
                         [](const ::testing::TestParamInfo<PolicyCase>& info) { return std::string(info.param.name); });

TEST_F(HciEventsLinks, RefusedLinkPolicyCommandsDoNotHoldTheChannelsBack) {
  for (u16 refused : {kOpReadLinkPolicySettings, kOpWriteLinkPolicySettings}) {
    // Each round has its own handle and device, as the link of the first round is still open
    // during the second.
    const u16 handle = refused == kOpReadLinkPolicySettings ? 0x0005 : 0x0006;
    const BD_ADDR& address = refused == kOpReadLinkPolicySettings ? peer : otherPeer;
    RequestLink(address);
    InjectEvent(kEvConnectionComplete, ConnectionCompleteParameters(kStatusSuccess, handle, address));
    if (refused == kOpWriteLinkPolicySettings) {
      ASSERT_EQ(controller.TakeOpcodes(), std::vector<u16>{kOpReadLinkPolicySettings});
      // The write is sent only if the read succeeds with bit 0 clear, so the settings returned
      // here are 0x0000.
      InjectCommandComplete(kOpReadLinkPolicySettings, {0x00, static_cast<u8>(handle), 0x00, 0x00, 0x00});
    }
    ASSERT_EQ(controller.TakeOpcodes(), std::vector<u16>{refused});
    // Shows that the channels really are waiting, so the check after the refusal proves that the
    // refusal released them.
    ASSERT_TRUE(LinkOf(address).l2ConnectionDelayed);
    // Controllers without link policy support answer with Unknown HCI Command.
    InjectCommandStatus(refused, 0x01);
    EXPECT_FALSE(LinkOf(address).l2ConnectionDelayed) << std::hex << refused;
  }
}

TEST_F(HciEventsLinks, FailedPolicyAnswerCarryingOnlyTheStatusStillOpensTheChannels) {
  RequestLink(peer);
  InjectEvent(kEvConnectionComplete, ConnectionCompleteParameters(kStatusSuccess, 0x0005, peer));
  ASSERT_EQ(controller.TakeOpcodes(), std::vector<u16>{kOpReadLinkPolicySettings});
  // With nothing but a status in the answer, the handle cannot be read from it; the stack has to
  // know by other means which link was waiting.
  InjectCommandComplete(kOpReadLinkPolicySettings, {0x01});
  EXPECT_FALSE(LinkOf(peer).l2ConnectionDelayed);
  // Without the old settings there is nothing to add the role switch bit to, so no write is
  // attempted.
  EXPECT_TRUE(controller.TakePackets().empty());
}

TEST_F(HciEventsLinks, UnreadablePolicyAnswerStillOpensTheChannelsAndFreesTheQueue) {
  RequestLink(peer);
  InjectEvent(kEvConnectionComplete, ConnectionCompleteParameters(kStatusSuccess, 0x0005, peer));
  ASSERT_EQ(controller.TakeOpcodes(), std::vector<u16>{kOpReadLinkPolicySettings});
  // Waits behind the unanswered read; it can go out only if the unreadable answer still counts as
  // the end of that command.
  InStack([] { HCI_Read_Class_of_Device(); });
  // Success and handle 5, but 3 octets instead of 5. The link must neither wait for ever nor act
  // on settings that were not sent.
  InjectCommandComplete(kOpReadLinkPolicySettings, {0x00, 0x05, 0x00});  // settings missing
  EXPECT_FALSE(LinkOf(peer).l2ConnectionDelayed);
  EXPECT_EQ(controller.TakeOpcodes(), std::vector<u16>{kOpReadClassOfDevice});
}

TEST_F(HciEventsLinks, ForceBeingMasterSkipsTheLinkPolicyStep) {
  InStack([] { HcSetForceBeingMaster(true); });
  // Lets the controller answer whatever the new setting caused, so that the later check sees just
  // the commands of the link.
  controller.Serve();
  RequestLink(peer);
  InjectEvent(kEvConnectionComplete, ConnectionCompleteParameters(kStatusSuccess, 0x0005, peer));
  EXPECT_TRUE(controller.TakePackets().empty());
  EXPECT_FALSE(LinkOf(peer).l2ConnectionDelayed);
  EXPECT_EQ(LinkOf(peer).state, LinkOpen);
}

// ---- failed connections ----

TEST_F(HciEventsLinks, FailureReportedForAnotherAddressIsTakenAsTheAttemptAskedFor) {
  RequestLink(peer);
  // Start-up may already have reported the baseband down, so the test checks for one call more,
  // not for a total.
  const int basebandDownBefore = host.basebandDownCalls;
  // The failure names otherPeer, for which nothing was requested. Going by that address alone
  // would leave the record for peer, and its time-out, behind.
  InjectEvent(kEvConnectionComplete, ConnectionCompleteParameters(kStatusPageTimeout, 0x0000, otherPeer));
  EXPECT_EQ(LinkState(peer), LinkWanted) << "the record of the asked-for link is gone";
  EXPECT_EQ(host.basebandDownCalls, basebandDownBefore + 1);
  EXPECT_FALSE(InStack([] { return MiIsBD_ADDRvalid(&Hci().LastCreateConBD_ADDR); }));
  // The connection's time-out has been stopped.
  host.AdvanceSeconds(40);
  EXPECT_FALSE(Contains(controller.TakeOpcodes(), kOpReset));
}

// A success for another device must not be taken as the answer to our own request, unlike the
// failure in the test before.
TEST_F(HciEventsLinks, AnIncomingLinkLeavesOurPendingRequestTimed) {
  RequestLink(peer);
  OpenIncomingLink(otherPeer, 0x0007);
  EXPECT_TRUE(InStack([&] { return SameAddress(Hci().LastCreateConBD_ADDR, peer); }));
  // The create command is still awaited, so its timer must keep running; stopping it here would
  // leave the attempt to peer open for ever.
  EXPECT_TRUE(InStack([] { return HavePendingCommand(kOpCreateConnection); }));
  // Our request never gets its answer: its time-out still fails it.
  host.AdvanceSeconds(kCreateConnectionLongSeconds);
  ASSERT_EQ(monitor.failures.size(), 1u);
  // No event reports this failure. The stack itself produces it when the time-out expires, with
  // the status an unanswered page would have had.
  EXPECT_EQ(monitor.failures[0], (MonitorLog::Failure{kOpCreateConnection, peer, kStatusPageTimeout}));
  EXPECT_EQ(LinkState(peer), LinkWanted);
}

TEST_F(HciEventsLinks, RefusedCreateConnectionReportsTheAddress) {
  // Called directly, because RequestLink would let the controller accept the command, and here it
  // has to be refused.
  InStack([&] { HCI_Create_Connection_3(&peer, 0xCC18, 1, 0, 0, 1, false); });
  ASSERT_EQ(controller.TakeOpcodes(), std::vector<u16>{kOpCreateConnection});
  // Status 0x0C is Command Disallowed. No Connection Complete follows a refused command, so this
  // answer alone must report the failure, remove the record and stop the timer.
  InjectCommandStatus(kOpCreateConnection, 0x0C);
  ASSERT_EQ(monitor.failures.size(), 1u);
  EXPECT_EQ(monitor.failures[0].opcode, kOpCreateConnection);
  EXPECT_TRUE(SameAddress(monitor.failures[0].address, peer));
  EXPECT_EQ(monitor.failures[0].status, 0x0C);
  EXPECT_EQ(LinkState(peer), LinkWanted);
  host.AdvanceSeconds(40);
  EXPECT_FALSE(Contains(controller.TakeOpcodes(), kOpReset)) << "no time-out after the refusal";
}

TEST_F(HciEventsLinks, FailureOfACrossedAttemptLeavesTheLiveLinkRecorded) {
  // Our attempt and the device's own connection cross: the link comes up, then the
  // controller reports our attempt failed because the connection exists.
  RequestLink(peer);
  // Same address as the pending request, so the link that comes up and the attempt share one
  // device.
  OpenIncomingLink(peer, 0x0001);
  // 0x0B means that the connection already exists. Treating it like other failures, which remove
  // the record for the address, would lose a link that is up under handle 1.
  InjectEvent(kEvConnectionComplete, ConnectionCompleteParameters(0x0B, 0x0000, peer));
  EXPECT_EQ(LinkOf(peer).handle, 0x0001);
  EXPECT_EQ(LinkOf(peer).state, LinkOpen);
}

TEST_F(HciEventsLinks, RefusedInquiryIsReportedAndHoldsNoConnectionBack) {
  const u8 generalInquiry[3] = {0x33, 0x8B, 0x9E};
  InStack([&] { HCI_Inquiry(generalInquiry, 8, 0); });
  ASSERT_EQ(controller.TakeOpcodes(), std::vector<u16>{kOpInquiry});
  InjectCommandStatus(kOpInquiry, 0x0C);
  ASSERT_EQ(monitor.failures.size(), 1u);
  EXPECT_EQ(monitor.failures[0].opcode, kOpInquiry);
  // An inquiry is aimed at no particular device, so the reported address must be recognisable as
  // invalid.
  EXPECT_FALSE(MiIsBD_ADDRvalid(&monitor.failures[0].address));
  InStack([&] { HCI_Create_Connection_3(&peer, 0xCC18, 1, 0, 0, 1, false); });
  // A running inquiry holds connections back. That this command leaves at once shows that the
  // refused inquiry is not counted as running.
  EXPECT_EQ(controller.TakeOpcodes(), std::vector<u16>{kOpCreateConnection});
}

TEST_F(HciEventsLinks, RefusedNameRequestIsReported) {
  InStack([&] { HCI_Remote_Name_Request(&peer, 1, 0, 0); });
  // Takes the request without answering it, so the refusal injected next is the first answer the
  // stack gets.
  controller.TakePackets();
  InjectCommandStatus(kOpRemoteNameRequest, 0x12);
  ASSERT_EQ(monitor.failures.size(), 1u);
  EXPECT_EQ(monitor.failures[0].opcode, kOpRemoteNameRequest);
  EXPECT_EQ(monitor.failures[0].status, 0x12);
  // Long enough to show that the refusal also stopped the timer of the request.
  host.AdvanceSeconds(10);
  EXPECT_FALSE(Contains(controller.TakeOpcodes(), kOpReset));
}

// ---- links going down ----

TEST_F(HciEventsLinks, DisconnectionRemovesTheLinkAndSendsTheConnectionWaitingForIt) {
  OpenIncomingLink(peer, 0x0001);
  InStack([] { HCI_Disconnect(0x0001, kStatusUserEndedConnection); });
  controller.Serve();
  // The controller has accepted the disconnect, but the link counts as going down until
  // Disconnection Complete arrives.
  ASSERT_EQ(LinkState(peer), LinkDisconnecting);
  InStack([&] { HCI_Create_Connection_3(&peer, 0xCC18, 1, 0, 0, 1, false); });
  ASSERT_TRUE(controller.TakePackets().empty()) << "waits for the link to go";

  // This one event has to remove the old record first and then send the waiting command. In the
  // opposite order the record of the new attempt, which has the same address, could be removed
  // with the old one.
  InjectEvent(kEvDisconnectionComplete, {0x00, 0x01, 0x00, kStatusUserEndedConnection});
  EXPECT_EQ(controller.TakeOpcodes(), std::vector<u16>{kOpCreateConnection});
  EXPECT_EQ(LinkState(peer), LinkConnecting) << "the new attempt's record";
  EXPECT_EQ(InStack([] { return CH2OpenLink(0x0001); }), nullptr);
}

TEST_F(HciEventsLinks, FailedDisconnectPutsTheLinkBackToOpen) {
  OpenIncomingLink(peer, 0x0001);
  InStack([] { HCI_Disconnect(0x0001, kStatusUserEndedConnection); });
  ASSERT_EQ(controller.TakeOpcodes(), std::vector<u16>{kOpDisconnect});
  // The command was refused, so the link is still up. Left as disconnecting, it would wait for a
  // Disconnection Complete that never comes.
  InjectCommandStatus(kOpDisconnect, 0x0C);
  EXPECT_EQ(LinkState(peer), LinkOpen);
}

TEST_F(HciEventsLinks, FailedDisconnectionResetsAndReinitialisesTheController) {
  OpenIncomingLink(peer, 0x0001);
  // The first octet is the status, here not success, so it is unclear whether the link still
  // exists. The stack then starts the controller afresh instead of guessing.
  InjectEvent(kEvDisconnectionComplete, {0x0C, 0x01, 0x00, kStatusUserEndedConnection});
  // The reset goes out alone; the commands of the new start-up wait for its Command Complete.
  EXPECT_EQ(controller.TakeOpcodes(), std::vector<u16>{kOpReset});
  InjectCommandComplete(kOpReset, {0x00});
  // Serve answers the commands one after another and returns their opcodes, so the order of the
  // start-up can be checked.
  const std::vector<u16> after = controller.Serve();
  ASSERT_FALSE(after.empty());
  EXPECT_EQ(after.front(), kOpChangeLocalName);
  EXPECT_TRUE(Contains(after, kOpWriteScanEnable));
  // Clear again, so the second start-up has run to its end and did not stop halfway.
  EXPECT_FALSE(InStack([] { return Hci().Flag_InitializeBM; }));
  // A reset drops the controller's links, so the records kept for them must be gone too.
  EXPECT_EQ(InStack([] { return NbrOfOpenACL(); }), 0);
}

TEST_F(HciEventsLinks, RoleChangeIsRecordedForTheLink) {
  OpenIncomingLink(peer, 0x0001);
  // An incoming link starts with us as slave, so finding master afterwards can only come from this
  // event.
  InjectEvent(kEvRoleChange, WithAddress({0x00}, peer, {kRoleMaster}));
  EXPECT_EQ(LinkOf(peer).role, kRoleMaster);
}

}  // namespace
