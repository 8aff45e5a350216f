// Which events are consumed, passed on or both, the inquiry and name events, and events that
// are malformed.
#include <algorithm>

#include "tests/stack/hci_events/hci_event_fixture.h"

namespace {

using C = FakeController;
using HciEventsDispatch = HciEventsFixture;

// Feeds hand-built HCI events to a started stack and checks what each leaves behind: commands at
// the fake controller, events handed on to the monitor, reports to the host, and the stack's own
// link and queue records. The controller's Take calls drain what was sent so far, so a later check
// sees just the commands sent since. Some fixtures prepare state first: an open link, data packets
// in flight, or a hook that searches freed memory for a key. The parameterised suite keeps one
// command outstanding and another waiting, injects an ill-formed event and compares the state with
// a snapshot taken before it.
bool Contains(const std::vector<u16>& opcodes, u16 opcode) {
  return std::find(opcodes.begin(), opcodes.end(), opcode) != opcodes.end();
}

// ---- inquiry ----

class HciEventsInquiry : public HciEventsFixture {
 protected:
  // Serve answers the inquiry command itself, so afterwards the inquiry runs and the command queue
  // is no longer waiting for that answer.
  void StartInquiry() {
    // The general inquiry access code 0x9E8B33, low octet first as HCI sends it.
    const u8 generalInquiry[3] = {0x33, 0x8B, 0x9E};
    InStack([&] { HCI_Inquiry(generalInquiry, 8, 0); });
    controller.Serve();
  }
};

TEST_F(HciEventsInquiry, EndingAtOnceWithoutLinkResetsTheControllerAndIsPassedOn) {
  StartInquiry();
  // 500 ms counts as ending at once, while the 1500 ms used further down does not; the stack's
  // limit lies between the two.
  host.AdvanceMs(500);
  InjectEvent(kEvInquiryComplete, {0x00});
  const std::vector<u16> sent = controller.TakeOpcodes();
  ASSERT_FALSE(sent.empty());
  // Just the first opcode is checked, as more commands may follow the reset.
  EXPECT_EQ(sent.front(), kOpReset);
  // The reset does not swallow the event: the monitor still learns that the inquiry has ended.
  EXPECT_EQ(monitor.forwarded, std::vector<Packet>{C::Event(kEvInquiryComplete, {0x00})});
  EXPECT_FALSE(InStack([] { return Hci().InquiryActive; }));
}

TEST_F(HciEventsInquiry, EndingAtOnceWithAnOpenLinkDoesNotReset) {
  // The sole difference from the previous test. A controller reset would drop this link, so the
  // early end has to be put up with.
  OpenIncomingLink(peer, 0x0001);
  StartInquiry();
  host.AdvanceMs(500);
  InjectEvent(kEvInquiryComplete, {0x00});
  EXPECT_TRUE(controller.TakeOpcodes().empty());
  EXPECT_EQ(monitor.forwarded.size(), 1u);
}

TEST_F(HciEventsInquiry, EndingAfterTheExpectedLengthDoesNotResetAndStopsTheTimer) {
  StartInquiry();
  host.AdvanceMs(1500);
  InjectEvent(kEvInquiryComplete, {0x00});
  EXPECT_TRUE(controller.TakeOpcodes().empty());
  // The inquiry's time-out would reset the controller; it must be gone.
  host.AdvanceSeconds(60);
  EXPECT_TRUE(controller.TakeOpcodes().empty());
}

TEST_F(HciEventsInquiry, ACreateConnectionHeldByTheInquiryGoesOutWhenItEnds) {
  StartInquiry();
  // Queued directly, as a caller that does not cancel the inquiry would.
  InStack([&] {
    // The 13 parameter octets begin with the 6 of the address; the next line sets the other 7 to
    // zero, so the command has defined contents throughout.
    TStackBuffer* command = SetupHCIBufferWithBD_ADDR(kOpCreateConnection, 13, &peer);
    std::fill(HciParameters(command) + 6, HciParameters(command) + 13, 0);
    AddCommandQueue(command, kCreateConnectionLongSeconds);
  });
  // The inquiry command has been answered already, so it is the running inquiry that holds this
  // command back, not an occupied queue.
  EXPECT_TRUE(controller.TakeOpcodes().empty());
  // Late enough that the completion does not count as ending at once; a reset would otherwise be
  // sent ahead of the held command.
  host.AdvanceMs(1500);
  InjectEvent(kEvInquiryComplete, {0x00});
  EXPECT_EQ(controller.TakeOpcodes(), std::vector<u16>{kOpCreateConnection});
}

TEST_F(HciEventsInquiry, ResultsArePassedOnWhenTheirCountFits) {
  // A count of 2 followed by 2 x 14 = 28 octets, exactly what two results need. The malformed case
  // inquiryResultCount has the same count with one octet less.
  Packet results{0x02};
  results.insert(results.end(), 28, 0x01);
  InjectEvent(kEvInquiryResult, results);
  EXPECT_EQ(monitor.forwarded, std::vector<Packet>{C::Event(kEvInquiryResult, results)});
}

// ---- remote names ----

TEST_F(HciEventsDispatch, FullLengthRemoteNameIsReportedTerminated) {
  // The controller has not yet released the queue after the name request.
  InStack([&] { HCI_Remote_Name_Request(&peer, 1, 0, 0); });
  // TakeOpcodes records the command without answering it, so Read Local Name, requested next, has
  // to stay in the queue.
  ASSERT_EQ(controller.TakeOpcodes(), std::vector<u16>{kOpRemoteNameRequest});
  InStack([&] { HCI_Read_Local_Name(); });
  ASSERT_TRUE(controller.TakeOpcodes().empty());

  // All 248 octets are name characters, with no terminating zero in the event. Reading the name as
  // a C string straight from the buffer would run past its end.
  const Packet event = C::Event(kEvRemoteNameRequestComplete, WithAddress({0x00}, peer, Packet(248, 'N')));
  Inject(event);
  ASSERT_EQ(host.remoteNames.size(), 1u);
  EXPECT_TRUE(host.remoteNames[0].known);
  EXPECT_EQ(host.remoteNames[0].name, std::string(248, 'N'));
  EXPECT_TRUE(SameAddress(host.remoteNames[0].address, peer));
  EXPECT_EQ(monitor.forwarded, std::vector<Packet>{event});
  // The pending request has ended: the queue goes on, and its time-out no longer resets.
  EXPECT_EQ(controller.TakeOpcodes(), std::vector<u16>{kOpReadLocalName});
  host.AdvanceSeconds(30);
  // Other commands may have been sent in these 30 seconds; what counts is that no reset is among
  // them.
  EXPECT_FALSE(Contains(controller.TakeOpcodes(), kOpReset));
}

TEST_F(HciEventsDispatch, ShortAndFailedRemoteNames) {
  // Two characters and no terminator, far short of the 248 octet field: the name must end where
  // the event ends and come out as "ab".
  InjectEvent(kEvRemoteNameRequestComplete, WithAddress({0x00}, peer, {'a', 'b'}));
  // Status 0x04 is a page timeout. The name octets are there and even terminated, yet the status
  // decides and they are not reported as a name.
  InjectEvent(kEvRemoteNameRequestComplete, WithAddress({0x04}, peer, {'a', 'b', 0x00}));
  ASSERT_EQ(host.remoteNames.size(), 2u);
  EXPECT_EQ(host.remoteNames[0].name, "ab");
  EXPECT_FALSE(host.remoteNames[1].known) << "a failed request reports no name";
  EXPECT_EQ(monitor.forwarded.size(), 2u);
}

// ---- passed on or not ----

TEST_F(HciEventsDispatch, ModeChangeAndUnknownEventsArePassedOnUntouched) {
  // The comparison covers whole packets, header included, and their order, so a changed octet or
  // swapped events would show.
  const Packet modeChange = C::Event(kEvModeChange, {0x00, 0x01, 0x00, 0x02, 0x00, 0x08});
  const Packet unknown = C::Event(0x30, {0x01, 0x02, 0x03});
  Inject(modeChange);
  Inject(unknown);
  EXPECT_EQ(monitor.forwarded, (std::vector<Packet>{modeChange, unknown}));
}

TEST_F(HciEventsDispatch, ControllerFaultsGoToTheHostAndNoFurther) {
  struct Case {
    u8 code;
    int stackError;
  };
  for (const Case& c : {Case{kEvHardwareError, 1}, Case{kEvDataBufferOverflow, 2}, Case{kEvVendorSpecific, 3}}) {
    // Cleared for each round, so the comparison sees the one error of this event and not those of
    // earlier rounds.
    host.stackErrors.clear();
    InjectEvent(c.code, {0x00});
    EXPECT_EQ(host.stackErrors, std::vector<int>{c.stackError}) << int(c.code);
  }
  for (u8 quiet : {kEvLoopbackCommand, kEvMaxSlotsChange, kEvConnectionPacketTypeChanged}) {
    InjectEvent(quiet, {0x00, 0x01, 0x00, 0x05});
  }
  // Nothing empties the monitor between the loops, so this covers the three faults as well as the
  // three events consumed quietly.
  EXPECT_TRUE(monitor.forwarded.empty());
  EXPECT_TRUE(controller.TakePackets().empty());
}

// ---- keys ----

class HciEventsKeys : public HciEventsFixture {
 protected:
  // The hook goes in after the base start-up, so it searches the blocks freed from then on. A
  // single hit sets keyLingered for the rest of the test, whichever block it was found in.
  void SetUp() override {
    HciEventsFixture::SetUp();
    // Looks for the key in every block the stack gives back.
    host.inspectBeforeFree = [this](const u8* block, std::size_t size) {
      // std::search gives the end of the block when nothing matches. It finds the key at whatever
      // offset, but only as 16 octets in a row.
      if (std::search(block, block + size, key.begin(), key.end()) != block + size) keyLingered = true;
    };
  }
  void TearDown() override {
    // The hook captures this and reads key and keyLingered, which are destroyed before the base
    // class part. It is removed first so that blocks freed later cannot reach them.
    host.inspectBeforeFree = nullptr;
    HciEventsFixture::TearDown();
  }
  // Sixteen different octets, so that a match in a freed block can hardly come from other
  // contents.
  const Packet key = {0x3A, 0x91, 0x5C, 0xE7, 0x08, 0xB4, 0x6D, 0x22, 0xF1, 0x0E, 0x9B, 0x47, 0xC3, 0x55, 0x7A, 0x19};
  bool keyLingered = false;
};

TEST_F(HciEventsKeys, ReturnLinkKeysIsNeitherPassedOnNorLeftInMemory) {
  // One key: the count, the address and the 16 key octets. Inject copies them into a stack buffer,
  // so the event's own block must be wiped before it is given back.
  InjectEvent(kEvReturnLinkKeys, WithAddress({0x01}, peer, key));
  EXPECT_TRUE(monitor.forwarded.empty());
  EXPECT_FALSE(keyLingered);
}

TEST_F(HciEventsKeys, LinkKeyNotificationGoesToTheHostOnlyAndIsWiped) {
  Packet keyAndType = key;
  keyAndType.push_back(0x00);  // combination key
  // 6 address octets, 16 key octets and the type make the full 23. The host must receive the key
  // intact, so the wipe may come only after it has been handed over.
  InjectEvent(kEvLinkKeyNotification, WithAddress({}, peer, keyAndType));
  ASSERT_EQ(host.storedKeys.size(), 1u);
  EXPECT_EQ(host.storedKeys[0].key, key);
  EXPECT_TRUE(SameAddress(host.storedKeys[0].address, peer));
  EXPECT_EQ(host.storedKeys[0].type, 0x00);
  EXPECT_TRUE(monitor.forwarded.empty());
  EXPECT_FALSE(keyLingered);
}

TEST_F(HciEventsKeys, MalformedKeyEventIsWipedToo) {
  // 22 octets instead of 23. The event is refused before the host hears of it, but the key is
  // complete in the buffer, so the path that drops the event has to wipe it as well.
  InjectEvent(kEvLinkKeyNotification, WithAddress({}, peer, key));  // the key type is missing
  EXPECT_TRUE(host.storedKeys.empty());
  EXPECT_FALSE(keyLingered);
}

// ---- completed packets ----

class HciEventsCompletedPackets : public HciEventsFixture {
 protected:
  void SetUp() override {
    HciEventsFixture::SetUp();
    OpenIncomingLink(peer, 0x0001);
    // Taken before any data is sent, so it is the number of free buffers to which the tests expect
    // to return.
    total = FreeAclBuffers();
    for (int i = 0; i < 3; ++i) {
      InStack([] {
        TStackBuffer* data = TlAllocBuf(32, kStartL2capFragment, 4);
        // A failed ASSERT leaves only this lambda, not SetUp; the count check at the end of SetUp
        // catches a packet that was not sent.
        ASSERT_NE(data, nullptr);
        // Each packet uses up one of the controller's ACL buffers until Number Of Completed
        // Packets returns it.
        HCI_DataPacket(data, 0x0001, kAclFlagsFirst, 0);
      });
    }
    controller.TakePackets();
    ASSERT_EQ(FreeAclBuffers(), total - 3);
  }
  int total = 0;
};

TEST_F(HciEventsCompletedPackets, EachEntryGivesItsBuffersBack) {
  // Two entries of handle and count: handle 1 returns 2, handle 7 claims 5. From total - 3 the
  // link's entry leads to total - 1; adding the 5 for a link that does not exist would exceed the
  // total.
  InjectEvent(kEvNumberOfCompletedPackets, {0x02, 0x01, 0x00, 0x02, 0x00, 0x07, 0x00, 0x05, 0x00});
  EXPECT_EQ(FreeAclBuffers(), total - 1) << "two back for the link, none for the unknown handle 7";
  InjectEvent(kEvNumberOfCompletedPackets, {0x01, 0x01, 0x00, 0x01, 0x00});
  EXPECT_EQ(FreeAclBuffers(), total);
}

TEST_F(HciEventsCompletedPackets, AnAbsurdCountCannotRaiseTheFreeCountAboveTheTotal) {
  // 0xFFFF claims 65535 packets where 3 are in flight. The result is total, not total - 3 + 65535:
  // no more comes back than was sent.
  InjectEvent(kEvNumberOfCompletedPackets, {0x01, 0x01, 0x00, 0xFF, 0xFF});
  EXPECT_EQ(FreeAclBuffers(), total);
}

TEST_F(HciEventsCompletedPackets, CountPromisingMoreEntriesThanCarriedIsDropped) {
  // A count of 2 needs 1 + 2 x 4 = 9 octets and 5 are there. Even the complete first entry is not
  // used, or the free count would be total - 1.
  InjectEvent(kEvNumberOfCompletedPackets, {0x02, 0x01, 0x00, 0x02, 0x00});
  EXPECT_EQ(FreeAclBuffers(), total - 3);
}

// ---- malformed events ----

// Raw event octets: indicator, code, declared parameter length, then what is really there.
Packet Raw(u8 code, u8 declared, const Packet& content) {
  // The declared length is taken as given and may contradict the content: 0x05 with four octets
  // claims one more than is there.
  return Joined({kIndicatorEvent, code, declared}, content);
}

// One row of the suite, filled by position. The name becomes part of the test name, so it must be
// unique and made of letters, digits or underscores. With the defaults the event must change
// nothing at all.
struct MalformedCase {
  const char* name;
  Packet raw;
  // A Command Complete whose header is whole but whose return parameters are short: nothing
  // of it is used, but the controller has finished the command and the queue goes on.
  bool releasesQueue = false;
  // A fault the host must hear of, where the unreadable answer leaves the stack without
  // something it needs.
  int stackError = 0;
};
// Found by GoogleTest through the argument's type; failures then show the case name instead of a
// dump of the struct's bytes.
void PrintTo(const MalformedCase& c, std::ostream* os) { *os << c.name; }


class HciEventsMalformed : public HciEventsFixture, public ::testing::WithParamInterface<MalformedCase> {
 protected:
  void SetUp() override {
    HciEventsFixture::SetUp();
    OpenIncomingLink(peer, 0x0001);
    // One command outstanding and one waiting: a release of the queue would show. Only the
    // answer to the outstanding command releases it, so a Command Complete case answers the
    // command sent.
    const Packet& raw = GetParam().raw;
    // Octets 0 to 3 are indicator, code, length and the number of allowed command packets, so the
    // opcode is at 4 and 5. Other cases leave Read Local Name outstanding; several carry its
    // opcode, 0x14 0x0C, so a handler that overlooked the bad framing would release the queue and
    // be noticed.
    const u16 outstanding = GetParam().releasesQueue ? ReadLE16(&raw[4]) : kOpReadLocalName;
    InStack([outstanding] {
      // Queued without a time-out, so no timer of this command can add traffic or change the queue
      // during the test.
      AddCommandQueue(SetupHCIBuffer(outstanding, 0), kTimeoutNone);
      HCI_Read_Class_of_Device();
    });
    ASSERT_EQ(controller.TakeOpcodes(), std::vector<u16>{outstanding});
    // Forgets what opening the link recorded, so that the checks for empty lists speak of the
    // injected event alone.
    monitor = MonitorLog{};
  }
};

TEST_P(HciEventsMalformed, IsDroppedWithoutAnyEffect) {
  const int linksBefore = InStack([] { return Acl().AnzahlOpenLinks; });
  const int freeBefore = FreeAclBuffers();
  // A copy, not a reference, or the comparisons below would set the state against itself.
  const THciState hciBefore = InStack([] { return Hci(); });

  Inject(GetParam().raw);

  if (GetParam().releasesQueue) {
    EXPECT_EQ(controller.TakeOpcodes(), std::vector<u16>{kOpReadClassOfDevice}) << "the queue goes on";
  } else {
    EXPECT_TRUE(controller.TakePackets().empty()) << "nothing is sent, the queue is not released";
  }
  EXPECT_TRUE(monitor.forwarded.empty());
  EXPECT_TRUE(monitor.failures.empty());
  EXPECT_TRUE(host.remoteNames.empty());
  EXPECT_TRUE(host.storedKeys.empty());
  EXPECT_TRUE(host.pinRequests.empty());
  EXPECT_TRUE(host.linkKeyRequests.empty());
  EXPECT_TRUE(host.invalidatedKeys.empty());
  EXPECT_EQ(host.stackErrors, GetParam().stackError == 0 ? std::vector<int>{} : std::vector<int>{GetParam().stackError});
  InStack([&] {
    EXPECT_EQ(Acl().AnzahlOpenLinks, linksBefore);
    EXPECT_EQ(L2TellFreeACLBuffers(), freeBefore);
    // Releasing the queue changes its status and length by design, so they are compared only where
    // it must stay shut.
    if (!GetParam().releasesQueue) {
      EXPECT_EQ(Hci().CQueueStatus, hciBefore.CQueueStatus);
      EXPECT_EQ(Hci().CQueueLen, hciBefore.CQueueLen);
    }
    EXPECT_EQ(Hci().EBM_Version, hciBefore.EBM_Version);
    // Short answers for the address and the features carry their first octets; copying these
    // before checking the length would show here and on the next line.
    EXPECT_TRUE(SameAddress(Hci().LocalBdAddr, hciBefore.LocalBdAddr));
    EXPECT_EQ(0, std::memcmp(Hci().LocalSupportedFeatures, hciBefore.LocalSupportedFeatures, 8));
    const TLinks* link = CH2OpenLink(0x0001);
    // Ends the lambda before the null pointer is used below. Several cases name this link by
    // handle or address, and acting on them would remove it or change its role or security state.
    ASSERT_NE(link, nullptr);
    EXPECT_EQ(link->role, kRoleSlave);
    EXPECT_EQ(link->encryption, 0);
    EXPECT_FALSE(link->authenticated);
  });
}

// The parameter list is built outside the fixture and cannot use its members. This must equal the
// fixture's peer, so that roleChange is aimed at the link that is open.
const BD_ADDR kPeer = Address({0x11, 0x22, 0x33, 0x44, 0x55, 0x66});
// Has no link, so a Connection Complete wrongly accepted for it would raise the number of open
// links.
const BD_ADDR kNewPeer = Address({0x01, 0x02, 0x03, 0x04, 0x05, 0x06});

// Drops octets from the end. drop must not exceed the size, since the subtraction is unsigned.
// Connection Complete has 1 + 2 + 6 + 1 + 1 = 11 octets, so dropping one leaves 10.
Packet Truncated(Packet p, std::size_t drop) {
  p.resize(p.size() - drop);
  return p;
}

// Two kinds of fault are mixed here. Raw rows contradict themselves or are cut inside the fixed
// header, while rows built with C::Event have a matching length but too few octets for their
// fields. The two connectionComplete rows show the difference: both carry 10 octets, one says 10
// and the other claims 11.
INSTANTIATE_TEST_SUITE_P(
    Events, HciEventsMalformed,
    ::testing::Values(
        MalformedCase{"noParameterLength", {kIndicatorEvent, kEvCommandComplete}},
        MalformedCase{"notAnEvent", {kIndicatorAcl, kEvCommandComplete, 0x04, 0x01, 0x14, 0x0C, 0x00}},
        MalformedCase{"declaresMoreThanThere", Raw(kEvCommandComplete, 0x05, {0x01, 0x14, 0x0C, 0x00})},
        MalformedCase{"declaresLessThanThere", Raw(kEvCommandComplete, 0x03, {0x01, 0x14, 0x0C, 0x00})},
        MalformedCase{"disconnectionDeclaresMore", Raw(kEvDisconnectionComplete, 0x04, {0x00, 0x01, 0x00})},
        MalformedCase{"commandComplete", Raw(kEvCommandComplete, 0x02, {0x01, 0x14})},
        MalformedCase{"commandStatus", Raw(kEvCommandStatus, 0x03, {0x00, 0x01, 0x14})},
        MalformedCase{"bufferSizeShort",
                      C::CommandComplete(kOpReadBufferSize, {0x00, 0x00, 0x01, 0x00, 0x09, 0x00}), true,
                      kStackErrorControllerBuffers},
        MalformedCase{"bdAddrShort", C::CommandComplete(kOpReadBdAddr, {0x00, 0x01, 0x02, 0x03}), true},
        MalformedCase{"featuresShort", C::CommandComplete(kOpReadLocalFeatures, {0x00, 0xFF, 0xFF, 0xFF}), true},
        MalformedCase{"featuresNoStatus", C::CommandComplete(kOpReadLocalFeatures, {}), true},
        MalformedCase{"linkPolicyNoSettings", C::CommandComplete(kOpReadLinkPolicySettings, {0x00, 0x01, 0x00}), true},
        MalformedCase{"writeLinkPolicyNoHandle", C::CommandComplete(kOpWriteLinkPolicySettings, {0x00, 0x01}), true},
        MalformedCase{"connectionComplete",
                      C::Event(kEvConnectionComplete, Truncated(ConnectionCompleteParameters(0, 0x0002, kNewPeer), 1))},
        MalformedCase{"connectionCompleteWrongLength",
                      Raw(kEvConnectionComplete, 11, Truncated(ConnectionCompleteParameters(0, 0x0002, kNewPeer), 1))},
        MalformedCase{"connectionRequest", C::Event(kEvConnectionRequest, WithAddress({}, kNewPeer, {0x00, 0x01, 0x02}))},
        MalformedCase{"disconnection", C::Event(kEvDisconnectionComplete, {0x00, 0x01, 0x00})},
        MalformedCase{"completedPacketsCount", C::Event(kEvNumberOfCompletedPackets, {0x02, 0x01, 0x00, 0x01, 0x00})},
        MalformedCase{"completedPacketsNoCount", C::Event(kEvNumberOfCompletedPackets, {})},
        MalformedCase{"inquiryResultCount", C::Event(kEvInquiryResult, Packet(1 + 14 + 13, 0x02))},
        MalformedCase{"inquiryResultNoCount", C::Event(kEvInquiryResult, {})},
        MalformedCase{"remoteName", C::Event(kEvRemoteNameRequestComplete, {0x00, 0x11, 0x22, 0x33, 0x44, 0x55})},
        MalformedCase{"roleChange", C::Event(kEvRoleChange, WithAddress({0x00}, kPeer))},
        MalformedCase{"pinRequest", C::Event(kEvPinCodeRequest, {0x11, 0x22, 0x33, 0x44, 0x55})},
        MalformedCase{"linkKeyRequest", C::Event(kEvLinkKeyRequest, {0x11, 0x22, 0x33, 0x44, 0x55})},
        MalformedCase{"linkKeyNotification", C::Event(kEvLinkKeyNotification, WithAddress({}, kPeer, Packet(16, 1)))},
        MalformedCase{"authenticationComplete", C::Event(kEvAuthenticationComplete, {0x00, 0x01})},
        MalformedCase{"encryptionChange", C::Event(kEvEncryptionChange, {0x00, 0x01, 0x00})}),
    [](const ::testing::TestParamInfo<MalformedCase>& info) { return std::string(info.param.name); });

TEST_F(HciEventsDispatch, TrailingOctetsBeyondTheFieldsAreTolerated) {
  OpenIncomingLink(peer, 0x0001);
  // The four fields are followed by 0xEE, and the declared length of 5 counts it. Surplus is thus
  // accepted when the length is true, whereas a length smaller than the content gets the event
  // dropped.
  InjectEvent(kEvDisconnectionComplete, {0x00, 0x01, 0x00, 0x13, 0xEE});
  EXPECT_EQ(LinkState(peer), LinkWanted) << "the link record is gone";
}

}  // namespace
