// A controller that misbehaves must never wedge the stack: commands it leaves unanswered, a
// buffer size it refuses, answers to the wrong command, floods of questions, events about
// devices we have no link with. Each test shows the stack going on and the fault reported.
#include "tests/stack/hci_events/hci_event_fixture.h"

#include <algorithm>

namespace {

using C = FakeController;

int Count(const std::vector<int>& codes, int code) {
  return static_cast<int>(std::count(codes.begin(), codes.end(), code));
}

const BD_ADDR kRemote = Address({0x11, 0x22, 0x33, 0x44, 0x55, 0x66});

Packet ConnectionComplete(u16 handle, const BD_ADDR& address) {
  return C::Event(kEvConnectionComplete, WithAddress({kStatusSuccess, static_cast<u8>(handle), 0x00}, address,
                                                     {kLinkTypeAcl, 0x00}));
}

Packet ConnectionRequest(const BD_ADDR& address) {
  return C::Event(kEvConnectionRequest, WithAddress({}, address, {0x00, 0x00, 0x00, kLinkTypeAcl}));
}

// ---- one command at a time, released only by its own answer ----

TEST(ControllerFaults, StartUpSendsNothingBesideAnUnansweredCommand) {
  FakeHost host;
  FakeController controller(host);
  host.Start();
  EXPECT_EQ(controller.TakeOpcodes(), std::vector<u16>{kOpReset});

  // Neither an answer to another command nor a bare go-ahead answers the reset.
  controller.Send(C::CommandComplete(kOpLinkKeyRequestNegReply, WithAddress({0x00}, kRemote)));
  controller.Send(C::CommandComplete(0x0000, {}));
  EXPECT_TRUE(controller.TakePackets().empty()) << "nothing may reach a controller that is resetting";

  controller.Send(C::CommandComplete(kOpReset, {0x00}));
  EXPECT_EQ(controller.TakeOpcodes(), std::vector<u16>{kOpVendorReadRevision});
  controller.Send(C::CommandStatus(kOpReadBufferSize, 0x00));
  EXPECT_TRUE(controller.TakePackets().empty()) << "the revision read is still unanswered";

  // Answered, but with no room for another command: the go-ahead comes with opcode 0.
  controller.Send(C::CommandComplete(kOpVendorReadRevision, {0x00, 'r', '8', 'x', 0x00}, 0));
  EXPECT_TRUE(controller.TakePackets().empty());
  controller.Send(C::CommandComplete(0x0000, {}));
  EXPECT_EQ(controller.TakeOpcodes(), std::vector<u16>{kOpReadBufferSize});

  host.Shutdown();
  EXPECT_EQ(host.LiveAllocations(), 0u);
}

// A controller that never answers some commands (a vendor command, Write PIN Type): each counts
// as failed after a few seconds, is reported, and the queue goes on.
TEST(ControllerFaults, UnansweredCommandsTimeOutAndTheQueueGoesOn) {
  FakeHost host;
  FakeController controller(host);
  MonitorLog monitor;
  host.Start();
  RecordMonitoringInto(host, &monitor);
  const auto silent = [&controller](const Packet& command) -> std::vector<Packet> {
    const u16 opcode = OpcodeOf(command);
    if (opcode == kOpVendorReadRevision || opcode == kOpWritePinType) return {};
    return controller.StandardAnswer(command);
  };

  std::vector<u16> sent = controller.Serve(silent);
  ASSERT_EQ(sent.back(), kOpVendorReadRevision);
  host.AdvanceSeconds(kCommandAnswerSeconds - 1);
  EXPECT_TRUE(controller.TakePackets().empty());
  for (int silences = 0; silences < 3; ++silences) {  // the revision read and two Write PIN Type
    host.AdvanceSeconds(silences == 0 ? 1 : kCommandAnswerSeconds);
    sent = controller.Serve(silent);
    ASSERT_FALSE(sent.empty()) << "silence " << silences;
  }
  host.Enter([] {
    EXPECT_EQ(HcGetCommandQueueLen(), 0) << "the start-up has finished";
    EXPECT_EQ(Hci().CQueueStatus, 0);
  });
  EXPECT_EQ(Count(host.stackErrors, kStackErrorCommandTimeout), 3);
  const std::vector<MonitorLog::Failure> failures{{kOpVendorReadRevision, InvalidBD_ADDR, kStatusCommandTimedOut},
                                                  {kOpWritePinType, InvalidBD_ADDR, kStatusCommandTimedOut},
                                                  {kOpWritePinType, InvalidBD_ADDR, kStatusCommandTimedOut}};
  EXPECT_EQ(monitor.failures, failures);
  host.Enter([] { EXPECT_TRUE(HcGetLocalBD_ADDR(nullptr)); });

  // An incoming connection waits behind a silent command only until its time-out.
  host.Enter([] { HCI_Write_PIN_Type(0); });
  ASSERT_EQ(controller.TakeOpcodes(), std::vector<u16>{kOpWritePinType});
  controller.Send(ConnectionRequest(kRemote));
  EXPECT_TRUE(controller.TakePackets().empty());
  host.AdvanceSeconds(kCommandAnswerSeconds);
  EXPECT_EQ(controller.TakeOpcodes(), std::vector<u16>{kOpAcceptConnectionRequest});

  host.Shutdown();
  EXPECT_EQ(host.LiveAllocations(), 0u);
  RecordMonitoringInto(host, nullptr);
}

// ---- a buffer size the controller will not give ----

struct BufferSizeCase {
  const char* name;
  Packet answer;  // return parameters of Read Buffer Size
};

TEST(ControllerFaults, RefusedBufferSizeHoldsOnlyTheDataAndIsReadAgainAfterAReset) {
  const BufferSizeCase cases[] = {
      {"refused", {0x01}},
      {"short", {0x00, 0xC0, 0x00}},
      {"no buffers", {0x00, 0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}},
      {"no buffer size", {0x00, 0x00, 0x00, 0x00, 0x04, 0x00, 0x00, 0x00}},
  };
  for (const BufferSizeCase& c : cases) {
    SCOPED_TRACE(c.name);
    FakeHost host;
    FakeController controller(host);
    host.Start();
    controller.Serve([&](const Packet& command) {
      if (OpcodeOf(command) == kOpReadBufferSize) return std::vector<Packet>{C::CommandComplete(kOpReadBufferSize, c.answer)};
      return controller.StandardAnswer(command);
    });
    EXPECT_EQ(Count(host.stackErrors, kStackErrorControllerBuffers), 1);

    // Data for an incoming link waits for a buffer...
    controller.Send(ConnectionComplete(0x0001, kRemote));
    controller.Serve();
    host.Enter([] {
      TStackBuffer* data = TlAllocBuf(32, kStartL2capFragment, 4);
      ASSERT_NE(data, nullptr);
      std::memset(TlBufData(data), 0x55, 4);
      EXPECT_TRUE(HCI_DataPacket(data, 0x0001, kAclFlagsFirst, 0));
    });
    EXPECT_TRUE(controller.TakePackets().empty());
    // ...but the answers to the controller's questions do not.
    host.pinAnswer = kHostAnswerNow;
    host.pin = "0000";
    controller.Send(C::Event(kEvPinCodeRequest, WithAddress({}, kRemote)));
    EXPECT_EQ(controller.TakeOpcodes(), std::vector<u16>{kOpPinCodeRequestReply});

    // A reset (as a command time-out would send) gets through, and the size is read again.
    // The data of the old link went with the link.
    host.Enter([] { HCI_Reset(); });
    std::vector<u16> sent;
    for (std::vector<Packet> packets = controller.TakePackets(); !packets.empty(); packets = controller.TakePackets()) {
      for (const Packet& p : packets) {
        ASSERT_EQ(p[0], kIndicatorCommand) << "data of a link from before the reset";
        sent.push_back(OpcodeOf(p));
        for (const Packet& answer : controller.StandardAnswer(p)) controller.Send(answer);
      }
    }
    EXPECT_EQ(sent, (std::vector<u16>{kOpReset, kOpReadBufferSize}));
    host.Enter([&] { EXPECT_EQ(L2TellFreeACLBuffers(), controller.aclCount); });

    host.Shutdown();
    EXPECT_EQ(host.LiveAllocations(), 0u);
  }
}

// ---- floods and events about strangers ----

using ControllerFaultsStarted = HciEventsFixture;

// While the writer waits (the port has not finished a write), every Link Key Request adds an
// answer to the out queue; the queue stays within its bound and says what it refused.
TEST_F(ControllerFaultsStarted, LinkKeyRequestFloodIsBounded) {
  InjectEvent(kEvLinkKeyRequest, WithAddress({}, kRemote));  // its answer stays unwritten
  const std::size_t live = host.LiveAllocations();
  for (int i = 0; i < 1000; ++i) InjectEvent(kEvLinkKeyRequest, WithAddress({}, kRemote));
  EXPECT_LE(host.LiveAllocations(), live + 2 * kOutQueueMaxCommands);
  EXPECT_GT(Count(host.stackErrors, kStackErrorOutQueueFull), 0);
  // Once the port writes again, so does the stack.
  EXPECT_EQ(controller.TakePackets().size(), static_cast<std::size_t>(kOutQueueMaxCommands));
  InjectEvent(kEvLinkKeyRequest, WithAddress({}, kRemote));
  EXPECT_EQ(controller.TakeOpcodes(), std::vector<u16>{kOpLinkKeyRequestNegReply});
}

TEST_F(ControllerFaultsStarted, RoleChangesForStrangersTakeNoPlaceInTheLinkTable) {
  for (u8 i = 0; i < kMaxAclLinks; ++i) {
    InjectEvent(kEvRoleChange, WithAddress({0x00}, Address({i, 0x01, 0x02, 0x03, 0x04, 0x05}), {kRoleMaster}));
  }
  EXPECT_EQ(InStack([] { return Acl().AnzahlOpenLinks; }), 0);
  // A Role Change just before the Connection Complete of an incoming link is taken over.
  InjectEvent(kEvRoleChange, WithAddress({0x00}, kRemote, {kRoleMaster}));
  OpenIncomingLink(kRemote, 0x0007);
  const TLinks link = LinkOf(kRemote);
  EXPECT_EQ(link.handle, 0x0007);
  EXPECT_EQ(link.role, kRoleMaster);
}

TEST_F(ControllerFaultsStarted, IncomingConnectionIsRefusedWhenNoRecordIsFree) {
  for (u8 i = 0; i < kMaxAclLinks; ++i) OpenIncomingLink(Address({i, 0x01, 0x02, 0x03, 0x04, 0x05}), i + 1);
  controller.Send(ConnectionRequest(kRemote));
  EXPECT_EQ(controller.TakePackets(),
            std::vector<Packet>{C::Command(kOpRejectConnectionRequest,
                                           WithAddress({}, kRemote, {kStatusRejectedLimitedResources}))});
  // A link the controller accepted by itself is taken down again.
  controller.Send(C::CommandStatus(kOpRejectConnectionRequest, kStatusSuccess));
  controller.Send(ConnectionComplete(0x0009, kRemote));
  EXPECT_EQ(controller.TakePackets(),
            std::vector<Packet>{C::Command(kOpDisconnect, {0x09, 0x00, kStatusEndedLowResources})});
}

// A Disconnect whose Disconnection Complete never comes would hold a new connection to the
// device, and the queue behind it, for good; at its time-out the controller is reset.
TEST_F(ControllerFaultsStarted, LinkThatNeverGoesDownIsEndedByAReset) {
  OpenIncomingLink(peer, 0x0001);
  InStack([&] {
    HCI_Disconnect(0x0001, kStatusUserEndedConnection);
    HCI_Create_Connection_3(&peer, kAclPacketTypesUpToFiveSlots, 1, 0, 0, 1, false);
    HCI_Read_Local_Name();
  });
  ASSERT_EQ(controller.TakeOpcodes(), std::vector<u16>{kOpDisconnect});
  InjectCommandStatus(kOpDisconnect, kStatusSuccess);
  EXPECT_TRUE(controller.TakePackets().empty()) << "the connection waits for the old link to go";
  host.AdvanceSeconds(kDisconnectSeconds - 1);
  EXPECT_TRUE(controller.TakePackets().empty());
  host.AdvanceSeconds(1);
  EXPECT_EQ(controller.TakeOpcodes(), std::vector<u16>{kOpReset});
  EXPECT_EQ(monitor.failures,
            (std::vector<MonitorLog::Failure>{{kOpDisconnect, InvalidBD_ADDR, kStatusCommandTimedOut}}));
  controller.Send(C::CommandComplete(kOpReset, {kStatusSuccess}));
  const std::vector<u16> sent = controller.Serve();
  ASSERT_GE(sent.size(), 2u);
  EXPECT_EQ(sent[0], kOpCreateConnection) << "the connection goes once the old link is gone";
  EXPECT_EQ(sent[1], kOpReadLocalName);
}

// ---- authentication ----

TEST_F(ControllerFaultsStarted, RefusedAuthenticationIsRetriedOnTheLinkItWasSentFor) {
  OpenIncomingLink(peer, 0x0001);
  OpenIncomingLink(otherPeer, 0x0002);
  InStack([] {
    HCI_Authentication_Requested(0x0001);
    HCI_Authentication_Requested(0x0002);
  });
  ASSERT_EQ(controller.TakePackets(), std::vector<Packet>{C::Command(kOpAuthenticationRequested, {0x01, 0x00})});
  InjectCommandStatus(kOpAuthenticationRequested, kStatusCommandDisallowed);
  EXPECT_EQ(controller.TakePackets(), std::vector<Packet>{C::Command(kOpAuthenticationRequested, {0x02, 0x00})});
  InjectCommandStatus(kOpAuthenticationRequested, kStatusSuccess);
  EXPECT_EQ(controller.TakePackets(), std::vector<Packet>{C::Command(kOpAuthenticationRequested, {0x01, 0x00})})
      << "the retry is for the link that was refused";
}

TEST_F(ControllerFaultsStarted, UnansweredAuthenticationIsNotRetriedAndKeepsTheKey) {
  OpenIncomingLink(peer, 0x0001);
  InStack([] { HCI_Authentication_Requested(0x0001); });
  ASSERT_EQ(controller.TakeOpcodes(), std::vector<u16>{kOpAuthenticationRequested});
  host.AdvanceSeconds(kCommandAnswerSeconds);
  EXPECT_TRUE(controller.TakePackets().empty());
  EXPECT_TRUE(host.invalidatedKeys.empty()) << "nobody answered: the key was never refused";
  EXPECT_EQ(monitor.failures, (std::vector<MonitorLog::Failure>{
                                  {kOpAuthenticationRequested, InvalidBD_ADDR, kStatusCommandTimedOut}}));
  EXPECT_EQ(Count(host.stackErrors, kStackErrorCommandTimeout), 1);
}

}  // namespace
