// Every command builder: the exact octets the controller receives, whether the command bypasses
// a busy queue or waits its turn, the timer it runs, and that it survives running out of memory.
#include <algorithm>
#include <string>

#include "stack/core/timer_list.h"
#include "stack/stack_instance.h"
#include "tests/stack/hci_commands/hci_fixture.h"

namespace {

// Now means the command goes out even while another awaits its answer; Queued means it is held
// until the controller has answered.
enum class Submit { Now, Queued };

// One row of the table. The send member is a plain function pointer, so its lambda captures
// nothing and takes its arguments from constants. The expected packet also supplies the opcode
// used to look up the timer.
struct CommandCase {
  const char* name;
  void (*send)();
  Packet expected;
  Submit submit;
  int timerSeconds;  // 0: no command timer
};

// The general inquiry access code 0x9E8B33, low octet first as it is sent.
const u8 kGiac[3] = {0x33, 0x8B, 0x9E};
const u8 kKey[16] = {0xC1, 0xC2, 0xC3, 0xC4, 0xC5, 0xC6, 0xC7, 0xC8,
                     0xC9, 0xCA, 0xCB, 0xCC, 0xCD, 0xCE, 0xCF, 0xD0};
const u8 kClass[3] = {0x04, 0x01, 0x1C};
// A PIN text that stops early in a longer buffer: nothing after its terminator may be sent.
const char kShortPinInLongBuffer[20] = {'1', '2', '\0', 'X', 'X', 'X', 'X', 'X', 'X', 'X',
                                        'X', 'X', 'X', 'X', 'X', 'X', 'X', 'X', 'X', 'X'};

Packet Cmd(u16 opcode, const Packet& parameters) { return FakeController::Command(opcode, parameters); }
// Fills fixed-size fields. A PIN field has 16 octets, so "1234" needs 12 zeros; a name field has
// 248, so "Quenby" needs 242.
Packet Zeros(std::size_t n) { return Packet(n, 0x00); }
// Copies up to the terminator and leaves it out, so a row that expects a terminating zero has to
// add it through Zeros.
Packet Text(const char* s) { return Packet(s, s + std::strlen(s)); }

// The rows are built when the parameterized tests are registered, before a fixture exists. That is
// why each command is wrapped in a lambda and not called here.
std::vector<CommandCase> Cases() {
  // Many commands begin with the peer's address, so its octets are prepared once and joined with
  // the remaining parameters.
  const Packet peer = Addr(kPeer);
  // Multi-octet numbers go low octet first: packet type 0xCC18 is sent as 18 CC. Periodic inquiry
  // sends its third argument before its second, so 0x0110 precedes 0x0005. A remote name request
  // sets the top bit of a nonzero clock offset, turning 0x1234 into 0x9234 (34 92), while 0 stays
  // 0. Create Connection sends 00 00 there even when given 0x1234. An empty PIN goes out with
  // length 1 and 16 zeros, a 20-character PIN is cut to 16, and a 300-character name is cut to 247
  // plus a zero.
  return {
      {"Inquiry", [] { HCI_Inquiry(kGiac, 8, 0); }, Cmd(kOpInquiry, {0x33, 0x8B, 0x9E, 0x08, 0x00}), Submit::Queued, 15},
      {"InquiryLongest", [] { HCI_Inquiry(kGiac, 0x30, 5); }, Cmd(kOpInquiry, {0x33, 0x8B, 0x9E, 0x30, 0x05}),
       Submit::Queued, 66},
      {"InquiryCancel", [] { HCI_Inquiry_Cancel(); }, Cmd(kOpInquiryCancel, {}), Submit::Now, 0},
      {"PeriodicInquiry", [] { HCI_Periodic_Inquiry(4, 0x0005, 0x0110, 2); },
       Cmd(kOpPeriodicInquiry, {0x10, 0x01, 0x05, 0x00, 0x33, 0x8B, 0x9E, 0x04, 0x02}), Submit::Now, 0},
      {"CreateConnection", [] { HCI_Create_Connection_3(&kPeer, 0xCC18, 1, 2, 0x1234, 1, false); },
       Cmd(kOpCreateConnection, Cat({peer, Bytes({0x18, 0xCC, 0x01, 0x02, 0x00, 0x00, 0x01})})), Submit::Queued, 30},
      {"CreateConnectionShort", [] { HCI_Create_Connection_3(&kPeer, 0x0008, 0, 0, 0, 0, true); },
       Cmd(kOpCreateConnection, Cat({peer, Bytes({0x08, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00})})), Submit::Queued, 7},
      {"CreateConnectionForcedMaster",
       [] {
         // With this flag set, the last octet is 0 although the call passes 1. The flag is stack
         // state, so it is set inside the same call that sends.
         Hci().ForceBeingMaster = true;
         HCI_Create_Connection_3(&kPeer, 0xCC18, 1, 0, 0, 1, false);
       },
       Cmd(kOpCreateConnection, Cat({peer, Bytes({0x18, 0xCC, 0x01, 0x00, 0x00, 0x00, 0x00})})), Submit::Queued, 30},
      {"CreateConnectionOlderForm",
       [] {
         // Version 0 drops the final octet: the parameters shrink from 13 octets (6 of address and
         // 7 more) to 12.
         Hci().EBM_Version = 0;
         HCI_Create_Connection_3(&kPeer, 0xCC18, 1, 0, 0x1234, 1, false);
       },
       Cmd(kOpCreateConnection, Cat({peer, Bytes({0x18, 0xCC, 0x01, 0x00, 0x00, 0x00})})), Submit::Queued, 30},
      {"Disconnect", [] { HCI_Disconnect(0x0042, 0x13); }, Cmd(kOpDisconnect, {0x42, 0x00, 0x13}), Submit::Queued,
       kDisconnectSeconds},
      {"AcceptConnection", [] { HCI_Accept_Connection_Request(&kPeer, 1); },
       Cmd(kOpAcceptConnectionRequest, Cat({peer, Bytes({0x01})})), Submit::Queued, 0},
      {"RejectConnection", [] { HCI_Reject_Connection_Request(&kPeer, 0x0D); },
       Cmd(kOpRejectConnectionRequest, Cat({peer, Bytes({0x0D})})), Submit::Queued, 0},
      {"LinkKeyReply", [] { HCI_Link_Key_Request_Reply(&kPeer, kKey); },
       Cmd(kOpLinkKeyRequestReply, Cat({peer, Packet(kKey, kKey + 16)})), Submit::Now, 0},
      {"LinkKeyNegativeReply", [] { HCI_Link_Key_Request_Neg_Reply(&kPeer); }, Cmd(kOpLinkKeyRequestNegReply, peer),
       Submit::Now, 0},
      {"PinReply", [] { HCI_PIN_Code_Request_Reply(&kPeer, "1234"); },
       Cmd(kOpPinCodeRequestReply, Cat({peer, Bytes({4}), Text("1234"), Zeros(12)})), Submit::Now, 0},
      {"PinReplyEmpty", [] { HCI_PIN_Code_Request_Reply(&kPeer, ""); },
       Cmd(kOpPinCodeRequestReply, Cat({peer, Bytes({1}), Zeros(16)})), Submit::Now, 0},
      {"PinReplyOneDigit", [] { HCI_PIN_Code_Request_Reply(&kPeer, "7"); },
       Cmd(kOpPinCodeRequestReply, Cat({peer, Bytes({1}), Text("7"), Zeros(15)})), Submit::Now, 0},
      {"PinReplyLongerThan16", [] { HCI_PIN_Code_Request_Reply(&kPeer, "ABCDEFGHIJKLMNOPQRST"); },
       Cmd(kOpPinCodeRequestReply, Cat({peer, Bytes({16}), Text("ABCDEFGHIJKLMNOP")})), Submit::Now, 0},
      {"PinReplyStopsAtTerminator", [] { HCI_PIN_Code_Request_Reply(&kPeer, kShortPinInLongBuffer); },
       Cmd(kOpPinCodeRequestReply, Cat({peer, Bytes({2}), Text("12"), Zeros(14)})), Submit::Now, 0},
      {"PinNegativeReply", [] { HCI_PIN_Code_Request_Neg_Reply(&kPeer); }, Cmd(kOpPinCodeRequestNegReply, peer),
       Submit::Now, 0},
      {"ChangePacketType", [] { HCI_Change_Packet_Type(0x0042, 0xCC18); },
       Cmd(kOpChangePacketType, {0x42, 0x00, 0x18, 0xCC}), Submit::Queued, 0},
      {"AuthenticationRequested", [] { HCI_Authentication_Requested(0x0123); },
       Cmd(kOpAuthenticationRequested, {0x23, 0x01}), Submit::Queued, 0},
      {"EncryptionOn", [] { HCI_SetConEncryption(0x0042, true); },
       Cmd(kOpSetConnectionEncryption, {0x42, 0x00, 0x01}), Submit::Queued, 0},
      {"EncryptionOff", [] { HCI_SetConEncryption(0x0042, false); },
       Cmd(kOpSetConnectionEncryption, {0x42, 0x00, 0x00}), Submit::Queued, 0},
      {"RemoteNameWithClockOffset", [] { HCI_Remote_Name_Request(&kPeer, 1, 2, 0x1234); },
       Cmd(kOpRemoteNameRequest, Cat({peer, Bytes({0x01, 0x02, 0x34, 0x92})})), Submit::Queued, 7},
      {"RemoteNameWithoutClockOffset", [] { HCI_Remote_Name_Request(&kPeer, 1, 0, 0); },
       Cmd(kOpRemoteNameRequest, Cat({peer, Bytes({0x01, 0x00, 0x00, 0x00})})), Submit::Queued, 7},
      {"SwitchRole", [] { HCI_Switch_Role(&kPeer, 0); }, Cmd(kOpSwitchRole, Cat({peer, Bytes({0x00})})),
       Submit::Queued, 0},
      {"ReadLinkPolicy", [] { HCI_Read_Link_Policy_Settings(0x0042); }, Cmd(kOpReadLinkPolicySettings, {0x42, 0x00}),
       Submit::Queued, 0},
      {"WriteLinkPolicy", [] { HCI_Write_Link_Policy_Settings(0x0042, 0x0105); },
       Cmd(kOpWriteLinkPolicySettings, {0x42, 0x00, 0x05, 0x01}), Submit::Queued, 0},
      {"Reset", [] { HCI_Reset(); }, Cmd(kOpReset, {}), Submit::Now, 0},
      {"EventFilter", [] { HCI_Set_Event_Filter(); }, Cmd(kOpSetEventFilter, {0x02, 0x00, 0x02}), Submit::Queued, 0},
      {"EventFilterForcedMaster",
       [] {
         // The flag changes the last filter octet from 2 to 3.
         Hci().ForceBeingMaster = true;
         HCI_Set_Event_Filter();
       },
       Cmd(kOpSetEventFilter, {0x02, 0x00, 0x03}), Submit::Queued, 0},
      {"WritePinType", [] { HCI_Write_PIN_Type(0); }, Cmd(kOpWritePinType, {0x00}), Submit::Queued, 0},
      {"ChangeLocalName", [] { HCI_Change_Local_Name("Quenby"); },
       Cmd(kOpChangeLocalName, Cat({Text("Quenby"), Zeros(242)})), Submit::Queued, 0},
      {"ChangeLocalNameTooLong", [] { HCI_Change_Local_Name(std::string(300, 'n').c_str()); },
       Cmd(kOpChangeLocalName, Cat({Packet(247, 'n'), Zeros(1)})), Submit::Queued, 0},
      {"ReadLocalName", [] { HCI_Read_Local_Name(); }, Cmd(kOpReadLocalName, {}), Submit::Queued, 0},
      {"WritePageTimeout", [] { HCI_Write_Page_Timeout(0x2000); }, Cmd(kOpWritePageTimeout, {0x00, 0x20}),
       Submit::Queued, 0},
      {"WriteScanEnable", [] { HCI_Write_Scan_Enable(3); }, Cmd(kOpWriteScanEnable, {0x03}), Submit::Queued, 0},
      {"ReadClassOfDevice", [] { HCI_Read_Class_of_Device(); }, Cmd(kOpReadClassOfDevice, {}), Submit::Queued, 0},
      {"WriteClassOfDevice", [] { HCI_Write_Class_of_Device(kClass); }, Cmd(kOpWriteClassOfDevice, {0x04, 0x01, 0x1C}),
       Submit::Queued, 0},
      {"ReadVoiceSetting", [] { HCI_Read_Voice_Setting(); }, Cmd(kOpReadVoiceSetting, {}), Submit::Queued, 0},
      {"ReadLocalFeatures", [] { HCI_Read_Local_Features(); }, Cmd(kOpReadLocalFeatures, {}), Submit::Queued, 0},
      {"ReadBufferSize", [] { HCI_Read_Buffer_Size(); }, Cmd(kOpReadBufferSize, {}), Submit::Queued, 0},
      {"ReadBdAddr", [] { HCI_Read_BD_ADDR(); }, Cmd(kOpReadBdAddr, {}), Submit::Queued, 0},
      {"GetLinkQuality", [] { HCI_Get_Link_Quality(0x0042); }, Cmd(kOpGetLinkQuality, {0x42, 0x00}), Submit::Queued, 0},
      {"WriteBdAddr", [] { HCI_Write_BD_ADDR(&kPeer); }, Cmd(kOpVendorWriteBdAddr, peer), Submit::Queued, 0},
      {"ReadRevision", [] { HCI_Read_Revision_Information(); }, Cmd(kOpVendorReadRevision, {}), Submit::Queued, 0},
  };
}

// Joins the fixture, which supplies the host, controller and stack access, with one table row per
// test.
class HciCommandBuilders : public HciFixture, public ::testing::WithParamInterface<CommandCase> {};

// With another command outstanding, a command that bypasses the queue goes out at once and a
// queued one only when the controller has answered the first.
TEST_P(HciCommandBuilders, SendsExactOctetsAtTheRightTime) {
  const CommandCase& c = GetParam();
  // Occupies the controller, so the command under test meets a busy queue. In the WriteScanEnable
  // row both commands have the same opcode; the answer below settles this first one and releases
  // the second.
  InStack([] { HCI_Write_Scan_Enable(3); });
  // Taking the packets also empties the record, so whatever is read next belongs to the command
  // under test.
  ASSERT_EQ(controller.TakePackets().size(), 1u);

  InStack(c.send);
  std::vector<Packet> sent = controller.TakePackets();
  // A Now command skips this block, because its packet was already taken above; a Queued one must
  // appear only after the answer.
  if (c.submit == Submit::Queued) {
    EXPECT_TRUE(sent.empty()) << "went out before the controller took the next command";
    Complete(kOpWriteScanEnable);
    sent = controller.TakePackets();
  }
  ASSERT_EQ(sent.size(), 1u);
  // Compared as hex text so that a mismatch prints readable octets.
  EXPECT_EQ(Hex(sent[0]), Hex(c.expected));

  const u16 opcode = OpcodeOf(c.expected);
  InStack([&] {
    // Command timers are filed under the opcode as id, with a null pointer. The search runs inside
    // the stack because it walks the stack's own list.
    const TTimerHandleStruct* timer = TimerFindPtrID(&Hci().PendingTimerHandle, nullptr, opcode);
    if (c.timerSeconds == 0) {
      EXPECT_EQ(timer, nullptr);
    } else {
      ASSERT_NE(timer, nullptr);
      // The element keeps its duration in seconds in value, so the test need not let the time run
      // out.
      EXPECT_EQ(timer->value, static_cast<u32>(c.timerSeconds));
    }
  });
}

// Without memory nothing is sent, queued, timed or leaked, and nothing crashes.
TEST_P(HciCommandBuilders, OutOfMemorySendsNothing) {
  const CommandCase& c = GetParam();
  // Measured before memory fails, as the started stack already holds allocations of its own.
  const std::size_t live = host.LiveAllocations();
  host.FailAllAllocations();
  InStack(c.send);
  // Memory is restored before the checks, which enter the stack again.
  host.FailAllocation(0);
  EXPECT_TRUE(controller.TakePackets().empty());
  EXPECT_EQ(InStack([] { return HcGetCommandQueueLen(); }), 0);
  EXPECT_EQ(InStack([] { return Hci().PendingTimerHandle.First(); }), nullptr);
  EXPECT_EQ(host.LiveAllocations(), live);
  // The failure must not be silent: at least one error has to reach the host.
  EXPECT_FALSE(host.stackErrors.empty());
}

// The row's name becomes part of the test name, so names must be unique and free of spaces and
// punctuation.
INSTANTIATE_TEST_SUITE_P(Table, HciCommandBuilders, ::testing::ValuesIn(Cases()),
                         [](const ::testing::TestParamInfo<CommandCase>& info) { return info.param.name; });

using HciCommandEffects = HciFixture;

// A connection asked for during an inquiry first ends the inquiry, and the monitor sees it end.
TEST_F(HciCommandEffects, CreateConnectionDuringInquiryCancelsIt) {
  InStack([] { HCI_Inquiry(kGiac, 8, 0); });
  EXPECT_EQ(controller.TakeOpcodes(), std::vector<u16>{kOpInquiry});
  // The accepted status settles the inquiry command, so the inquiry itself is running and the
  // queue is free again.
  StatusOk(kOpInquiry);
  // Drops what the monitor saw of the inquiry's start, leaving just the effects of the connection
  // request.
  monitor = {};

  InStack([] { HCI_Create_Connection_3(&kPeer, 0xCC18, 1, 0, 0, 1, false); });
  EXPECT_EQ(controller.TakeOpcodes(), std::vector<u16>{kOpInquiryCancel});
  // An inquiry has no peer, so its end is reported with the invalid address, and with status 0
  // because it was cancelled and did not fail.
  EXPECT_EQ(monitor.failures, (std::vector<MonitorLog::Failure>{{kOpInquiry, InvalidBD_ADDR, 0}}));
  EXPECT_EQ(monitor.activity, std::vector<bool>{true});
  // The inquiry must no longer count as pending, even though the cancel has not been answered yet.
  InStack([] { EXPECT_FALSE(HavePendingCommand(kOpInquiry)); });

  // The Create Connection waits for the cancel to be answered, then goes.
  Complete(kOpInquiryCancel);
  EXPECT_EQ(controller.TakeOpcodes(), std::vector<u16>{kOpCreateConnection});
}

// A Disconnect marks its link at once (a new connection to the device must wait); an
// authentication request notes its handle, which a failed Command Status does not carry, when
// it is sent: the refusal answers the command at the controller, not the last one built.
TEST_F(HciCommandEffects, BuildersNoteWhatLaterEventsNeed) {
  InStack([] {
    AddConDevice(&kPeer, true, false, kRoleMaster);
    // Ties handle 0x0042 to the peer, so that a disconnect given just the handle can find the
    // link.
    SetConDeviceChannelNumber(&kPeer, 0x0042, kLinkTypeAcl, 0);
    HCI_Read_Local_Name();  // keeps the queue busy
    HCI_Disconnect(0x0042, kStatusUserEndedConnection);
    // The disconnect is still waiting behind the name request, yet the link state has changed
    // already.
    EXPECT_EQ(GetACL_LinkState(&kPeer), LinkDisconnecting);
    HCI_Authentication_Requested(0x0042);
    EXPECT_EQ(Hci().AuthenCH, 0) << "not sent yet";
  });
  // Two answers are needed: the first lets the disconnect go, and the accepted disconnect then
  // lets the authentication request go, which is when its handle is noted.
  Complete(kOpReadLocalName);
  StatusOk(kOpDisconnect);
  EXPECT_EQ(InStack([] { return Hci().AuthenCH; }), 0x0042);
}

// A command the full queue refuses changes nothing and says so: no link marked as going
// down, no activity shown, no inquiry cancelled.
TEST_F(HciCommandEffects, RefusedCommandsLeaveNoTrace) {
  InStack([] {
    AddConDevice(&kPeer, true, false, kRoleMaster);
    SetConDeviceChannelNumber(&kPeer, 0x0042, kLinkTypeAcl, 0);
    // The inquiry goes straight to the controller and takes no queue place, so the loop below can
    // add exactly kCommandQueueSize commands and leave the queue full.
    HCI_Inquiry(kGeneralInquiryLap, 8, 0);
    for (int i = 0; i < kCommandQueueSize; ++i) ASSERT_TRUE(HCI_Read_Local_Name());
  });
  // Both records are emptied here, so the checks at the end see just what the refused commands
  // did.
  controller.TakePackets();
  monitor = {};
  InStack([] {
    EXPECT_FALSE(HCI_Disconnect(0x0042, kStatusUserEndedConnection));
    // In contrast to an accepted disconnect, which marks the link at once, a refused one leaves it
    // open.
    EXPECT_EQ(GetACL_LinkState(&kPeer), LinkOpen);
    EXPECT_FALSE(HCI_Create_Connection_3(&kOtherPeer, 0xCC18, 1, 0, 0, 1, false));
    // No entry may stay behind for the other peer, or a link that was never requested would appear
    // to exist.
    EXPECT_EQ(BD_ADDR2OpenLink(&kOtherPeer), nullptr);
    EXPECT_TRUE(Hci().InquiryActive) << "the inquiry goes on";
    EXPECT_FALSE(HCI_Authentication_Requested(0x0042));
  });
  EXPECT_TRUE(controller.TakePackets().empty());
  EXPECT_TRUE(monitor.activity.empty());
  EXPECT_TRUE(monitor.failures.empty());
}

// Builders that need memory leave the state alone when there is none; a reset still forgets
// every link, since the controller is gone from them either way.
TEST_F(HciCommandEffects, OutOfMemoryLeavesLinksAloneExceptReset) {
  InStack([] {
    AddConDevice(&kPeer, true, false, kRoleMaster);
    SetConDeviceChannelNumber(&kPeer, 0x0042, kLinkTypeAcl, 0);
    // A recognizable value that differs from the handle used below, so both overwriting and
    // clearing it would be noticed.
    Hci().AuthenCH = 0x0777;
  });
  monitor = {};
  host.FailAllAllocations();
  InStack([] {
    HCI_Disconnect(0x0042, kStatusUserEndedConnection);
    HCI_Authentication_Requested(0x0042);
    HCI_Create_Connection_3(&kOtherPeer, 0xCC18, 1, 0, 0, 1, false);
    // Memory is still failing here; the checks cover all three builders above.
    EXPECT_EQ(GetACL_LinkState(&kPeer), LinkOpen);
    EXPECT_EQ(Hci().AuthenCH, 0x0777);
  });
  EXPECT_TRUE(monitor.activity.empty()) << "activity shown for a connection never asked for";

  // Runs before memory is restored, so the reset cannot be sent, as the empty packet list below
  // confirms, and still the count of open links drops to 0.
  InStack([] { HCI_Reset(); });
  host.FailAllocation(0);
  InStack([] { EXPECT_EQ(NbrOfOpenACL(), 0); });
  EXPECT_TRUE(controller.TakePackets().empty());
}

// PINs and link keys do not linger in freed memory.
TEST_F(HciCommandEffects, SecretsAreWipedBeforeTheirBufferIsFreed) {
  std::vector<Packet> freed;
  // Copies every block just before it is released, since its contents cannot be read afterwards.
  host.inspectBeforeFree = [&](const u8* block, std::size_t size) { freed.emplace_back(block, block + size); };
  InStack([] {
    HCI_PIN_Code_Request_Reply(&kPeer, "987654");
    HCI_Link_Key_Request_Reply(&kPeer, kKey);
  });
  // Both replies bypass the queue, so neither needs an answer from the controller before it is
  // written.
  ASSERT_EQ(controller.TakePackets().size(), 2u);  // written, then freed
  // The hook refers to the local vector, so it must be removed before the test ends and the
  // fixture frees more memory.
  host.inspectBeforeFree = nullptr;

  const Packet pin = Text("987654");
  const Packet key(kKey, kKey + 16);
  // Without this check an empty record would let the loop pass without testing anything.
  ASSERT_FALSE(freed.empty());
  for (const Packet& block : freed) {
    // Looks for the whole PIN at any position in the block, so the place of the data within the
    // buffer does not matter.
    EXPECT_EQ(std::search(block.begin(), block.end(), pin.begin(), pin.end()), block.end()) << "PIN left in " << Hex(block);
    EXPECT_EQ(std::search(block.begin(), block.end(), key.begin(), key.end()), block.end()) << "key left in " << Hex(block);
  }
}

struct AclFramingCase {
  u16 handle;
  u8 flags;
  Packet expected;
};

// The ACL header goes into the room in front of the data: indicator, handle with the boundary
// flags in bits 12-13, data length.
TEST_F(HciCommandEffects, DataPacketPrependsTheAclHeader) {
  // Handle and flags share one 16-bit word, sent low octet first. 0x0042 as a first fragment gives
  // 0x2042, so 42 20; 0x0A42 as a continuation gives 0x1A42, so 42 1A. 0xFA42 is cut to its low 12
  // bits, 0x0A42, before the flags are added, which gives 0x2A42, so 42 2A.
  const AclFramingCase cases[] = {
      {0x0042, kAclFlagsFirst, Bytes({0x02, 0x42, 0x20, 0x03, 0x00, 0xAA, 0xBB, 0xCC})},
      {0x0A42, kAclFlagsContinuation, Bytes({0x02, 0x42, 0x1A, 0x03, 0x00, 0xAA, 0xBB, 0xCC})},
      {0xFA42, kAclFlagsFirst, Bytes({0x02, 0x42, 0x2A, 0x03, 0x00, 0xAA, 0xBB, 0xCC})},  // not a 12-bit handle
  };
  for (const AclFramingCase& c : cases) {
    InStack([&] {
      // The data starts at kStartL2capFragment, which leaves the space in front that the header is
      // written into; one octet stays spare behind the data.
      TStackBuffer* buffer = TlAllocBuf(kStartL2capFragment + 3 + 1, kStartL2capFragment, 3);
      ASSERT_NE(buffer, nullptr);
      std::memcpy(TlBufData(buffer), "\xAA\xBB\xCC", 3);
      // The test does not touch or free the buffer after this call. The final argument 7 does not
      // show up in the expected octets.
      HCI_DataPacket(buffer, c.handle, c.flags, 7);
    });
    const std::vector<Packet> sent = controller.TakePackets();
    // Header and data must leave as one packet, not two.
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(Hex(sent[0]), Hex(c.expected));
  }
}

}  // namespace
