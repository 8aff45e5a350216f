// The command queue: one queued command at the controller at a time, 32 entries, the Create
// Connection rules (inquiry, disconnecting link, delays, a link that already came up), what is
// recorded when a command is sent, and the time-outs that reset the controller.
#include "stack/core/address_helpers.h"
#include "stack/core/timer_list.h"
#include "stack/stack_instance.h"
#include "tests/stack/hci_commands/hci_fixture.h"

namespace {

const u8 kGiac[3] = {0x33, 0x8B, 0x9E};

using HciCommandQueue = HciFixture;

// A full queue drops further queued commands, but never a command that bypasses the queue.
TEST_F(HciCommandQueue, FullQueueDropsQueuedCommandsOnly) {
  InStack([] { HCI_Write_Scan_Enable(100); });
  ASSERT_EQ(controller.TakePackets().size(), 1u);
  InStack([] {
    for (int i = 0; i < kCommandQueueSize; ++i) HCI_Write_Scan_Enable(static_cast<u8>(i));
  });
  ASSERT_EQ(InStack([] { return HcGetCommandQueueLen(); }), kCommandQueueSize);

  const std::size_t live = host.LiveAllocations();
  InStack([] { EXPECT_FALSE(HCI_Write_Scan_Enable(200)); });
  EXPECT_EQ(InStack([] { return HcGetCommandQueueLen(); }), kCommandQueueSize);
  EXPECT_EQ(host.LiveAllocations(), live) << "the dropped command's buffer was not freed";

  InStack([] {
    HCI_PIN_Code_Request_Reply(&kPeer, "0000");
    HCI_Link_Key_Request_Neg_Reply(&kPeer);
    HCI_Inquiry_Cancel();
    HCI_Reset();
  });
  EXPECT_EQ(controller.TakeOpcodes(),
            (std::vector<u16>{kOpPinCodeRequestReply, kOpLinkKeyRequestNegReply, kOpInquiryCancel, kOpReset}));

  // The reset took the queue over; its answer releases it, and the queue sends its 32 commands
  // in order; the dropped one never goes.
  std::vector<u8> values;
  Complete(kOpReset);
  controller.Serve([&](const Packet& p) {
    if (OpcodeOf(p) == kOpWriteScanEnable) values.push_back(p[4]);
    return controller.StandardAnswer(p);
  });
  std::vector<u8> expected;
  for (int i = 0; i < kCommandQueueSize; ++i) expected.push_back(static_cast<u8>(i));
  EXPECT_EQ(values, expected);
}

// While an inquiry runs, a Create Connection at the front holds itself and everything behind it.
TEST_F(HciCommandQueue, CreateConnectionAtTheFrontWaitsForTheInquiry) {
  InStack([] { HCI_Inquiry(kGiac, 8, 0); });
  StatusOk(kOpInquiry);
  EXPECT_EQ(controller.TakeOpcodes(), std::vector<u16>{kOpInquiry});

  InStack([] {
    // Queued as is: the builder's own inquiry cancel is not wanted here.
    TStackBuffer* buffer = SetupHCIBufferWithBD_ADDR(kOpCreateConnection, 13, &kPeer);
    std::memset(HciParameters(buffer) + 6, 0, 7);
    AddCommandQueue(buffer, kCreateConnectionLongSeconds);
    HCI_Read_Local_Name();
  });
  EXPECT_TRUE(controller.TakePackets().empty());
  EXPECT_EQ(InStack([] { return HcGetCommandQueueLen(); }), 2);

  // The inquiry ends by cancel; its answer lets the queue go on, in order.
  InStack([] { HCI_Inquiry_Cancel(); });
  EXPECT_EQ(controller.TakeOpcodes(), std::vector<u16>{kOpInquiryCancel});
  Complete(kOpInquiryCancel);
  EXPECT_EQ(controller.TakeOpcodes(), std::vector<u16>{kOpCreateConnection});
  StatusOk(kOpCreateConnection);
  EXPECT_EQ(controller.TakeOpcodes(), std::vector<u16>{kOpReadLocalName});
}

// A new connection to a device whose old link is being taken down waits until it is gone.
TEST_F(HciCommandQueue, CreateConnectionWaitsForDisconnectionComplete) {
  InStack([] {
    AddConDevice(&kPeer, true, false, kRoleMaster);
    SetConDeviceChannelNumber(&kPeer, 0x0042, kLinkTypeAcl, 0);
    HCI_Disconnect(0x0042, kStatusUserEndedConnection);
  });
  EXPECT_EQ(controller.TakeOpcodes(), std::vector<u16>{kOpDisconnect});
  StatusOk(kOpDisconnect);

  InStack([] {
    HCI_Create_Connection_3(&kPeer, 0xCC18, 1, 0, 0, 1, false);
    HCI_Read_Local_Name();
  });
  EXPECT_TRUE(controller.TakePackets().empty());

  controller.Send(FakeController::Event(kEvDisconnectionComplete, {kStatusSuccess, 0x42, 0x00, 0x16}));
  EXPECT_EQ(controller.TakeOpcodes(), std::vector<u16>{kOpCreateConnection});
  StatusOk(kOpCreateConnection);
  EXPECT_EQ(controller.TakeOpcodes(), std::vector<u16>{kOpReadLocalName});
}

// A device that connected to us while our Create Connection waited: the request is dropped,
// not sent, and the live link keeps its record as it is.
TEST_F(HciCommandQueue, CreateConnectionForAnOpenLinkIsDropped) {
  InStack([] { HCI_Read_Local_Name(); });
  ASSERT_EQ(controller.TakePackets().size(), 1u);
  const std::size_t live = host.LiveAllocations();
  InStack([] {
    HCI_Create_Connection_3(&kPeer, 0xCC18, 1, 0, 0, 1, false);
    HCI_Write_Scan_Enable(3);
    AddConDevice(&kPeer, false, false, kRoleSlave);
    SetConDeviceChannelNumber(&kPeer, 0x0043, kLinkTypeAcl, 0);
  });

  Complete(kOpReadLocalName);
  EXPECT_EQ(controller.TakeOpcodes(), std::vector<u16>{kOpWriteScanEnable});
  InStack([] {
    EXPECT_EQ(HcGetCommandQueueLen(), 0);
    EXPECT_FALSE(MiIsBD_ADDRvalid(&Hci().LastCreateConBD_ADDR));
    EXPECT_FALSE(HavePendingCommand(kOpCreateConnection));
    EXPECT_FALSE(IsInitiator(&kPeer));
    EXPECT_EQ(GetACL_LinkState(&kPeer), LinkOpen);
  });
  EXPECT_EQ(host.LiveAllocations(), live);
}

struct DelayCase {
  const char* name;
  bool controllerSwitches;
  void (*makePending)();
  u16 pendingOpcode;
  bool delayed;
};

// A controller that cannot switch roles pages one device at a time: a Create Connection waits
// behind a short connection attempt or a name request; later commands overtake it.
TEST(HciCommandQueueDelays, CreateConnectionDelayedWhileTheControllerIsBusy) {
  const DelayCase cases[] = {
      {"name request", false, [] { HCI_Remote_Name_Request(&kOtherPeer, 1, 0, 0); }, kOpRemoteNameRequest, true},
      {"short connection", false, [] { HCI_Create_Connection_3(&kOtherPeer, 0x0008, 1, 0, 0, 0, true); },
       kOpCreateConnection, true},
      {"long connection", false, [] { HCI_Create_Connection_3(&kOtherPeer, 0x0008, 1, 0, 0, 0, false); },
       kOpCreateConnection, false},
      {"controller switches", true, [] { HCI_Remote_Name_Request(&kOtherPeer, 1, 0, 0); }, kOpRemoteNameRequest,
       false},
  };
  for (const DelayCase& c : cases) {
    SCOPED_TRACE(c.name);
    FakeHost h;
    FakeController ctl(h);
    if (!c.controllerSwitches) ctl.features[0] &= static_cast<u8>(~0x20);
    h.Start();
    ctl.Serve();
    h.Enter(c.makePending);
    ctl.Send(FakeController::CommandStatus(c.pendingOpcode, kStatusSuccess));
    ASSERT_EQ(ctl.TakeOpcodes(), std::vector<u16>{c.pendingOpcode});

    h.Enter([] { HCI_Create_Connection_3(&kPeer, 0xCC18, 1, 0, 0, 1, false); });
    if (!c.delayed) {
      EXPECT_EQ(ctl.TakeOpcodes(), std::vector<u16>{kOpCreateConnection});
      continue;
    }
    EXPECT_TRUE(h.Enter([] { return HaveDelayedCommands(); }));
    h.Enter([] { HCI_Read_Local_Name(); });
    EXPECT_EQ(ctl.TakeOpcodes(), std::vector<u16>{kOpReadLocalName});
    ctl.Send(FakeController::CommandComplete(kOpReadLocalName, {kStatusSuccess}));
    EXPECT_TRUE(ctl.TakePackets().empty());

    h.Enter([] {
      ResetDelaysInCommandQueue();
      EXPECT_FALSE(HaveDelayedCommands());
      ClearCommandQueue0();
    });
    EXPECT_EQ(ctl.TakeOpcodes(), std::vector<u16>{kOpCreateConnection});
  }
}

// What the events need later is recorded when a command is sent, not when it is queued.
TEST_F(HciCommandQueue, SendingRecordsWhatTheEventsNeed) {
  InStack([] { HCI_Read_Local_Name(); });
  controller.TakePackets();
  InStack([] {
    HCI_Read_Link_Policy_Settings(0x0042);
    HCI_Disconnect(0x0043, kStatusUserEndedConnection);
    HCI_Create_Connection_3(&kPeer, 0xCC18, 1, 0, 0, 1, false);
    HCI_Inquiry(kGiac, 8, 0);
    EXPECT_EQ(Hci().LinkPolicyHandle, kNoHandle);
    EXPECT_EQ(Hci().DisconnectHandle, kNoHandle);
    EXPECT_EQ(BD_ADDR2OpenLink(&kPeer), nullptr);
  });

  Complete(kOpReadLocalName);
  InStack([] { EXPECT_EQ(Hci().LinkPolicyHandle, 0x0042); });
  controller.Serve(nullptr, 1);  // answers the link policy read: the Disconnect goes
  InStack([] { EXPECT_EQ(Hci().DisconnectHandle, 0x0043); });

  controller.Serve(nullptr, 1);  // answers the Disconnect: the Create Connection goes
  InStack([] {
    EXPECT_EQ(MiBD_ADDRcmp(&Hci().LastCreateConBD_ADDR, &kPeer), 0);
    EXPECT_FALSE(HcCreateConInQueue(&kPeer));
    const TLinks* link = BD_ADDR2OpenLink(&kPeer);
    ASSERT_NE(link, nullptr);
    EXPECT_EQ(link->state, LinkConnecting);
    EXPECT_TRUE(link->initiator);
    EXPECT_TRUE(link->roleSwitchAllowed);
  });

  host.nowMs = 5000000;
  controller.Serve(nullptr, 1);  // answers the Create Connection: the Inquiry goes
  InStack([] {
    EXPECT_TRUE(Hci().InquiryActive);
    EXPECT_EQ(Hci().InquiryStartedTime, 5000000u);
    EXPECT_TRUE(HavePendingCommand(kOpInquiry));
    HCI_Inquiry_Cancel();
    EXPECT_FALSE(HavePendingCommand(kOpInquiry));
    EXPECT_EQ(Hci().InquiryStartedTime, 0u);
  });
}

int gCommandsFromCallback = 0;
void SubmitOnActivity(bool active) {
  if (active && gCommandsFromCallback-- > 0) HCI_Read_Local_Name();
}

// The monitor may submit a command from its activity callback, which sending a Create
// Connection calls: that command waits for the Create Connection's answer like any other.
TEST_F(HciCommandQueue, CommandFromACallbackDuringSendingWaitsItsTurn) {
  InStack([] {
    const TcbHciMonitoring callbacks{nullptr, SubmitOnActivity, nullptr};
    HcRegisterMonitoringCB(&callbacks);
    HCI_Write_Scan_Enable(3);
    HCI_Create_Connection_3(&kPeer, 0xCC18, 1, 0, 0, 1, false);
  });
  controller.TakePackets();
  gCommandsFromCallback = 1;
  Complete(kOpWriteScanEnable);
  EXPECT_EQ(controller.TakeOpcodes(), std::vector<u16>{kOpCreateConnection});
  EXPECT_EQ(gCommandsFromCallback, 0) << "the callback was not called";
  StatusOk(kOpCreateConnection);
  EXPECT_EQ(controller.TakeOpcodes(), std::vector<u16>{kOpReadLocalName});
}

TEST_F(HciCommandQueue, OlderFormCreateConnectionAllowsNoRoleSwitch) {
  InStack([] {
    Hci().EBM_Version = 0;
    HCI_Create_Connection_3(&kPeer, 0xCC18, 1, 0, 0, 1, false);
  });
  const std::vector<Packet> sent = controller.TakePackets();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].size(), 16u);
  InStack([] {
    const TLinks* link = BD_ADDR2OpenLink(&kPeer);
    ASSERT_NE(link, nullptr);
    EXPECT_FALSE(link->roleSwitchAllowed);
  });
}

TEST_F(HciCommandQueue, CreateConnectionInQueueIsFoundByAddress) {
  InStack([] {
    HCI_Read_Local_Name();
    HCI_Create_Connection_3(&kPeer, 0xCC18, 1, 0, 0, 1, false);
    EXPECT_TRUE(HcCreateConInQueue(&kPeer));
    EXPECT_FALSE(HcCreateConInQueue(&kOtherPeer));
  });
}

struct TimeoutCase {
  const char* name;
  void (*start)();
  u16 opcode;
  u32 seconds;
  MonitorLog::Failure failure;
};

// A final event that never comes: at the time-out the controller is reset and initialised again,
// the monitor is told, and a failed connection takes its link record with it.
TEST_F(HciCommandQueue, TimeOutResetsTheControllerAndReportsTheFailure) {
  const TimeoutCase cases[] = {
      {"inquiry", [] { HCI_Inquiry(kGiac, 8, 0); }, kOpInquiry, 15, {kOpInquiry, InvalidBD_ADDR, kStatusLmpResponseTimeout}},
      {"remote name", [] { HCI_Remote_Name_Request(&kPeer, 1, 0, 0x1234); }, kOpRemoteNameRequest, 7,
       {kOpRemoteNameRequest, InvalidBD_ADDR, kStatusLmpResponseTimeout}},
      {"connection", [] { HCI_Create_Connection_3(&kPeer, 0xCC18, 1, 0, 0, 1, false); }, kOpCreateConnection, 30,
       {kOpCreateConnection, kPeer, kStatusPageTimeout}},
      {"short connection", [] { HCI_Create_Connection_3(&kPeer, 0xCC18, 1, 0, 0, 1, true); }, kOpCreateConnection, 7,
       {kOpCreateConnection, kPeer, kStatusPageTimeout}},
  };
  for (const TimeoutCase& c : cases) {
    SCOPED_TRACE(c.name);
    InStack(c.start);
    StatusOk(c.opcode);
    ASSERT_EQ(controller.TakeOpcodes(), std::vector<u16>{c.opcode});
    monitor = {};
    const int basebandDown = host.basebandDownCalls;

    host.AdvanceSeconds(c.seconds - 1);
    EXPECT_TRUE(controller.TakePackets().empty());
    EXPECT_TRUE(monitor.failures.empty());

    host.AdvanceSeconds(1);
    EXPECT_EQ(controller.TakeOpcodes(), std::vector<u16>{kOpReset}) << "nothing follows a reset before its answer";
    EXPECT_EQ(monitor.failures, std::vector<MonitorLog::Failure>{c.failure});
    InStack([&] {
      EXPECT_FALSE(HavePendingCommand(c.opcode));
      EXPECT_FALSE(MiIsBD_ADDRvalid(&Hci().LastCreateConBD_ADDR));
      EXPECT_EQ(BD_ADDR2OpenLink(&kPeer), nullptr);
    });
    if (c.opcode == kOpCreateConnection) {
      EXPECT_GT(host.basebandDownCalls, basebandDown);
    }

    // Once the reset is answered, the initialisation follows; let the controller finish it
    // before the next case.
    Complete(kOpReset);
    EXPECT_EQ(controller.TakeOpcodes(), std::vector<u16>{kOpChangeLocalName});
    Complete(kOpChangeLocalName);
    controller.Serve();
  }
}

// The time-out also releases a queue that the silent controller left waiting.
TEST_F(HciCommandQueue, TimeOutReleasesTheQueue) {
  InStack([] {
    HCI_Remote_Name_Request(&kPeer, 1, 0, 0);
    HCI_Read_Local_Name();
  });
  EXPECT_EQ(controller.TakeOpcodes(), std::vector<u16>{kOpRemoteNameRequest});
  host.AdvanceSeconds(kRemoteNameSeconds);
  EXPECT_EQ(controller.TakeOpcodes(), std::vector<u16>{kOpReset});
  Complete(kOpReset);
  EXPECT_EQ(controller.TakeOpcodes(), std::vector<u16>{kOpReadLocalName});
}

TEST_F(HciCommandQueue, ShutdownFreesQueuedCommandsAndTimers) {
  InStack([] {
    HCI_Inquiry(kGiac, 8, 0);
    HCI_Read_Local_Name();
    HCI_Write_Scan_Enable(3);
  });
  host.Shutdown();
  EXPECT_EQ(host.ArmedTimers(), 0u);
  EXPECT_EQ(host.LiveAllocations(), 0u);
  InStack([] { EXPECT_EQ(HcGetCommandQueueLen(), 0); });
}

}  // namespace
