// The controller start-up after a stack reset, what the stack learns from the answers, and the
// start-up under memory shortage.
#include "tests/stack/hci_events/hci_event_fixture.h"

#include "stack/stack_instance.h"

namespace {

using C = FakeController;

// Bit 5 of the first octet is the role switch feature, and it is the only one set.
// RoleSwitchSupported is expected to be true because of it.
const Packet kFeaturesWithSwitch = {0x20, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};

// The name parameter is always 248 octets long, with zeros after the text. "Desk radio" gives 10
// octets of text and 238 zeros. The name must not be longer than 248 octets, since it is copied at
// its full length.
Packet NameParameter(const std::string& name) {
  Packet p(248, 0x00);
  std::memcpy(p.data(), name.data(), name.size());
  return p;
}

TEST(HciEventsStartup, ControllerReceivesTheStartUpSequenceByteForByte) {
  FakeHost host;
  host.localName = "Desk radio";
  FakeController controller(host);
  const BD_ADDR local = Address({0x42, 0x00, 0x01, 0x00, 0xAA, 0x00});
  // After the status comes the text "Rev 8x" with its NUL. The second-to-last character is '8',
  // which is why EBM_Version is expected to be 1 below.
  const Packet revision = {0x00, 'R', 'e', 'v', ' ', '8', 'x', 0x00};
  // Status 0, ACL length 0x00C0, SCO length 0 in a single octet, then 6 ACL buffers and 0 SCO
  // buffers as 16-bit values. The checks at the end expect 6 and 192 from this answer.
  const Packet bufferSize = {0x00, 0xC0, 0x00, 0x00, 0x06, 0x00, 0x00, 0x00};  // 6 × 192 octets

  controller.Expect(C::Command(kOpReset, {}), {C::CommandComplete(kOpReset, {0x00})});
  controller.Expect(C::Command(kOpVendorReadRevision, {}), {C::CommandComplete(kOpVendorReadRevision, revision)});
  controller.Expect(C::Command(kOpReadBufferSize, {}), {C::CommandComplete(kOpReadBufferSize, bufferSize)});
  controller.Expect(C::Command(kOpReadBdAddr, {}), {C::CommandComplete(kOpReadBdAddr, WithAddress({0x00}, local))});
  // The six commands from the name to scan enable are expected twice, one complete block after the
  // other. A change that sends the block a different number of times has to change this count too.
  for (int round = 0; round < 2; ++round) {
    controller.Expect(C::Command(kOpChangeLocalName, NameParameter(host.localName)),
                      {C::CommandComplete(kOpChangeLocalName, {0x00})});
    // The value is 0x2000 slots, low octet first. With slots of 0.625 ms that is 5.12 seconds.
    controller.Expect(C::Command(kOpWritePageTimeout, {0x00, 0x20}), {C::CommandComplete(kOpWritePageTimeout, {0x00})});
    // Connection set-up filter, all devices, auto-accept without role switch.
    controller.Expect(C::Command(kOpSetEventFilter, {0x02, 0x00, 0x02}), {C::CommandComplete(kOpSetEventFilter, {0x00})});
    // Return parameters begin with the status, so the eight feature octets are put behind a zero.
    Packet features{0x00};
    features.insert(features.end(), kFeaturesWithSwitch.begin(), kFeaturesWithSwitch.end());
    controller.Expect(C::Command(kOpReadLocalFeatures, {}), {C::CommandComplete(kOpReadLocalFeatures, features)});
    controller.Expect(C::Command(kOpWritePinType, {0x00}), {C::CommandComplete(kOpWritePinType, {0x00})});
    // 0x03 turns on inquiry scan and page scan together, which makes the device both discoverable
    // and connectable.
    controller.Expect(C::Command(kOpWriteScanEnable, {0x03}), {C::CommandComplete(kOpWriteScanEnable, {0x00})});
  }
  // Each features answer programs the filter again; ForceBeingMaster is off, so it stays 2.
  controller.Expect(C::Command(kOpSetEventFilter, {0x02, 0x00, 0x02}), {C::CommandComplete(kOpSetEventFilter, {0x00})});
  // There are two of these because the features were read twice, once in each round. They come
  // after both blocks, not inside them.
  controller.Expect(C::Command(kOpSetEventFilter, {0x02, 0x00, 0x02}), {C::CommandComplete(kOpSetEventFilter, {0x00})});

  host.Start();
  EXPECT_TRUE(controller.RunScript());

  host.Enter([&] {
    BD_ADDR read{};
    EXPECT_TRUE(HcGetLocalBD_ADDR(&read));
    EXPECT_TRUE(SameAddress(read, local));
    EXPECT_TRUE(RoleSwitchSupported());
    // No data has been sent yet, so the free count equals the number the controller announced.
    EXPECT_EQ(L2TellFreeACLBuffers(), 6);
    EXPECT_EQ(TellACLBufferSize(), 192);
    EXPECT_EQ(Hci().EBM_Version, 1);
    // Each command has had its answer by now, so none may be left in the queue.
    EXPECT_EQ(Hci().CQueueLen, 0);
  });
  host.Shutdown();
  // Counted after the shutdown, because the running stack still holds its own memory.
  EXPECT_EQ(host.LiveAllocations(), 0u);
}

TEST(HciEventsStartup, AddressIsUnknownUntilTheControllerTellsIt) {
  FakeHost host;
  FakeController controller(host);
  host.Start();
  // The null pointer is deliberate: while the address is unknown the call must report false
  // without writing a result.
  host.Enter([] { EXPECT_FALSE(HcGetLocalBD_ADDR(nullptr)); });
  // The start-up commands are answered here, among them the one that reads the address. Before
  // this call the stack has nothing to report.
  controller.Serve();
  host.Enter([&] {
    BD_ADDR read{};
    EXPECT_TRUE(HcGetLocalBD_ADDR(&read));
    EXPECT_TRUE(SameAddress(read, controller.address));
  });
}

using HciEventsRoleSettings = HciEventsFixture;

TEST_F(HciEventsRoleSettings, ForceBeingMasterReprogramsTheAutoAcceptFilter) {
  InStack([] { HcSetForceBeingMaster(true); });
  // The simple controller has the switch feature: auto-accept with role switch.
  EXPECT_EQ(controller.TakePackets(), std::vector<Packet>{C::Command(kOpSetEventFilter, {0x02, 0x00, 0x03})});
  // The first filter command is completed by hand, so that it is no longer outstanding when the
  // next setting causes another.
  InjectCommandComplete(kOpSetEventFilter, {0x00});
  InStack([] { HcSetForceBeingMaster(false); });
  EXPECT_EQ(controller.TakePackets(), std::vector<Packet>{C::Command(kOpSetEventFilter, {0x02, 0x00, 0x02})});
  InStack([] {
    HcSetTryBeingMaster(true);
    EXPECT_TRUE(HcGetTryBeingMaster());
  });
}

// ---- the revision text of the radio module ----

struct RevisionCase {
  const char* name;
  // In the rows where the text should decide for 7 or 8, this differs from expectedForm, so the
  // value has to change. The unusable answers start at 1 and hold a '7' or no text, so a wrong
  // reading as 7 would show up as 0.
  int initialForm;
  Packet returnParameters;  // status, then the text
  int expectedForm;
};
void PrintTo(const RevisionCase& c, std::ostream* os) { *os << c.name; }


class HciEventsRevision : public HciEventsFixture, public ::testing::WithParamInterface<RevisionCase> {};

TEST_P(HciEventsRevision, SecondToLastCharacterSelectsTheCreateConnectionForm) {
  const RevisionCase& c = GetParam();
  // Written after the fixture's own start-up, so that the row decides the starting value and not
  // whatever form the stack had before.
  InStack([&] { Hci().EBM_Version = c.initialForm; });
  InjectCommandComplete(kOpVendorReadRevision, c.returnParameters);
  EXPECT_EQ(InStack([] { return Hci().EBM_Version; }), c.expectedForm);
  // This holds for the malformed and failed answers as well: being useless for the form does not
  // keep an answer from being passed on.
  EXPECT_EQ(monitor.forwarded.size(), 1u) << "the revision answer is passed on";
}

// "BM7a" has '7' before its last character and gives 0; "BM8a" gives 1. In textEndsAtItsNul the
// text is "x7y", so the result is 0, while reading on past the NUL would find '8' before 'z' and
// give 1. Without a NUL, with a failed status or with fewer than two characters the form stays as
// it was.
INSTANTIATE_TEST_SUITE_P(
    Texts, HciEventsRevision,
    ::testing::Values(RevisionCase{"seven", 1, {0x00, 'B', 'M', '7', 'a', 0x00}, 0},
                      RevisionCase{"eight", 0, {0x00, 'B', 'M', '8', 'a', 0x00}, 1},
                      RevisionCase{"other", 0, {0x00, 'B', 'M', '9', 'a', 0x00}, 0},
                      RevisionCase{"textEndsAtItsNul", 1, {0x00, 'x', '7', 'y', 0x00, '8', 'z', 0x00}, 0},
                      RevisionCase{"noNul", 1, {0x00, 'B', 'M', '7', 'a'}, 1},
                      RevisionCase{"failedStatus", 1, {0x01, 'B', 'M', '7', 'a', 0x00}, 1},
                      RevisionCase{"oneCharacter", 1, {0x00, '7', 0x00}, 1},
                      RevisionCase{"emptyText", 1, {0x00, 0x00}, 1},
                      RevisionCase{"onlyStatus", 1, {0x00}, 1}),
    [](const ::testing::TestParamInfo<RevisionCase>& info) { return std::string(info.param.name); });

// This test shares the fixture class with the parameterized ones but has no parameter itself, so
// it must not call GetParam.
TEST_F(HciEventsRevision, OlderFormSendsTheTwelveOctetCreateConnection) {
  // A '7' in the second-to-last place selects form 0, whichever form the fixture's start-up had
  // left.
  InjectCommandComplete(kOpVendorReadRevision, {0x00, 'B', 'M', '7', 'a', 0x00});
  InStack([&] { HCI_Create_Connection_3(&peer, 0xCC18, 1, 0, 0, 1, false); });
  const std::vector<Packet> sent = controller.TakePackets();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(OpcodeOf(sent[0]), kOpCreateConnection);
  // Four octets of packet type, opcode and length stand before the twelve of parameters. The newer
  // form adds one octet for the role switch and would make 17.
  EXPECT_EQ(sent[0].size(), 16u);
}

// ---- controller resets ----

using HciEventsControllerReset = HciEventsFixture;

TEST_F(HciEventsControllerReset, ResetDuringTrafficGivesTheBuffersBack) {
  OpenIncomingLink(peer, 0x0001);
  const int total = FreeAclBuffers();
  // Three packets are sent below, and each occupies one controller buffer.
  ASSERT_GE(total, 3);
  for (int i = 0; i < 3; ++i) {
    InStack([] {
      TStackBuffer* data = TlAllocBuf(32, kStartL2capFragment, 4);
      ASSERT_NE(data, nullptr);
      std::memset(TlBufData(data), 0x55, 4);
      // The buffer is handed to the stack here; the test neither frees it nor touches it again.
      HCI_DataPacket(data, 0x0001, kAclFlagsFirst, 0);
    });
  }
  // The packets are taken without reporting them as completed, so the stack must still count three
  // controller buffers as in use.
  controller.TakePackets();
  ASSERT_EQ(FreeAclBuffers(), total - 3);

  // The controller cannot take the link down; the stack resets it.
  InjectEvent(kEvDisconnectionComplete, {0x0C, 0x01, 0x00, kStatusUserEndedConnection});
  const std::vector<u16> sent = controller.Serve();
  ASSERT_FALSE(sent.empty());
  EXPECT_EQ(sent.front(), kOpReset);
  // No completed packets were ever reported, so the count can only be full again because of the
  // reset.
  EXPECT_EQ(FreeAclBuffers(), total);
  // The reset's completion runs the initialisation sequence again.
  EXPECT_NE(std::find(sent.begin(), sent.end(), kOpChangeLocalName), sent.end());
}

// ---- memory shortage ----

TEST(HciEventsOutOfMemory, StartUpAndEventsNeitherCrashNorLeak) {
  const BD_ADDR peer = Address({0x11, 0x22, 0x33, 0x44, 0x55, 0x66});
  bool everyPointTried = false;
  // Run n lets the n-th allocation fail. The limit of 1000 merely ends the loop if the runs never
  // get past their last allocation.
  for (int n = 1; n <= 1000 && !everyPointTried; ++n) {
    // Host and controller are new in each run, so the allocation count and any state left by a
    // failure start from nothing.
    FakeHost host;
    FakeController controller(host);
    host.pinAnswer = kHostAnswerNow;
    host.pin = "0000";
    host.FailAllocation(n);
    host.Start();
    controller.Serve();
    // The events are sent whether or not the start-up succeeded, so the handlers also run with a
    // link or a record that could not be made.
    controller.Send(C::Event(kEvConnectionRequest, WithAddress({}, peer, {0x00, 0x01, 0x02, kLinkTypeAcl})));
    controller.Send(C::Event(kEvConnectionComplete, ConnectionCompleteParameters(0, 0x0001, peer)));
    controller.Send(C::Event(kEvPinCodeRequest, WithAddress({}, peer)));
    // Sixteen octets of key and one of key type make the 17.
    controller.Send(C::Event(kEvLinkKeyNotification, WithAddress({}, peer, Packet(17, 0x77))));
    controller.Send(C::Event(kEvRemoteNameRequestComplete, WithAddress({0x00}, peer, {'p', 'e', 'e', 'r', 0x00})));
    // An inquiry result that announces zero responses, so no response data follows the count.
    controller.Send(C::Event(kEvInquiryResult, {0x00}));
    controller.Serve();
    controller.Send(C::Event(kEvDisconnectionComplete, {0x00, 0x01, 0x00, 0x13}));
    // Longer than the 120 seconds a PIN request grants, so that a limit still running expires
    // before the shutdown.
    host.AdvanceSeconds(200);
    controller.Serve();
    host.Shutdown();
    ASSERT_EQ(host.LiveAllocations(), 0u) << "leak when allocation " << n << " failed";
    // When the run made fewer than n allocations, no allocation failed: every point was tried.
    everyPointTried = host.allocations < n;
  }
  // If the loop stopped at its limit, some allocations were never made to fail and the test must
  // not pass.
  EXPECT_TRUE(everyPointTried);
}

}  // namespace
