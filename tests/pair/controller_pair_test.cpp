// Two stacks joined through the in-memory controller pair: start-up, inquiry and names, links
// with ACL data under the controllers' flow control, and legacy pairing.
#include <algorithm>
#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "stack/hci/acl_links.h"
#include "stack/hci/hci_commands.h"
#include "stack/hci/hci_constants.h"
#include "stack/hci/lower_transport.h"
#include "tests/support/controller_pair.h"
#include "tests/support/started_stack.h"

namespace {

using C = FakeController;

constexpr u8 kPageScanRepetitionR1 = 0x01;
constexpr u8 kAllowRoleSwitch = 1;
constexpr u8 kInquiryLength = 2;  // units of 1.28 s
// Inquiry lengths count in this unit, so kInquiryLength of 2 lasts 2 * 1280 = 2560 ms on the
// pair's clock.
constexpr u32 kInquiryUnitMs = 1280;
constexpr u8 kUnlimitedResponses = 0;
constexpr u32 kBeyondPageTimeoutMs = 6000;  // the stack writes a page time-out of 5.12 s
constexpr u8 kAuthenticationFailure = 0x05;
constexpr u8 kPinOrKeyMissing = 0x06;
constexpr u8 kLocalHostEnded = 0x16;

bool Same(const BD_ADDR& x, const BD_ADDR& y) { return std::memcmp(x.octet, y.octet, 6) == 0; }

// The ACL packets B's reader delivered, from the indicator on.
std::vector<Packet>* gReceivedAcl = nullptr;
// The sink owns each buffer it is handed and frees it on every path, also when no log is set. The
// octets are copied out first, because the data is gone after TlFreeBuf.
void RecordAcl(TStackBuffer* buffer) {
  const u8* data = TlBufData(buffer);
  if (gReceivedAcl != nullptr) gReceivedAcl->emplace_back(data, data + buffer->length);
  TlFreeBuf(buffer);
}

// The events of `code` in a side's event log.
std::vector<Packet> EventsOf(const ControllerPair::Counters& counters, u8 code) {
  std::vector<Packet> found;
  for (const Packet& e : counters.events) {
    // Octet 0 of a logged event is the packet indicator, octet 1 the event code and octet 2 the
    // parameter length, so parameters begin at octet 3. The tests below index events by this
    // layout.
    if (e[1] == code) found.push_back(e);
  }
  return found;
}

// Common fixture: the tests act on side A or B inside Enter of that host, let the pair run, then
// compare the event logs, the hosts' records and the stacks' link tables.
class ControllerPairStacks : public ControllerPairTest {
 protected:
  // EventsOf finds nothing unless these logs are kept, so a derived fixture that overrides
  // Configure has to call this one as well.
  void Configure() override {
    pair.SettingsOf(kSideA).keepEventLog = true;
    pair.SettingsOf(kSideB).keepEventLog = true;
  }
  void TearDown() override {
    ControllerPairTest::TearDown();
    // The inquiry test hands over the address of the fixture's own monitor, so the pointer is
    // withdrawn while that member still exists.
    RecordMonitoringInto(pair.a, nullptr);
    gReceivedAcl = nullptr;
  }

  const BD_ADDR& AddressA() const { return pair.AddressOf(kSideA); }
  const BD_ADDR& AddressB() const { return pair.AddressOf(kSideB); }

  // A asks for a link to `to` as L2CAP does: the link record first, then Create Connection.
  void CreateLinkFromA(const BD_ADDR& to) {
    // Run lets both sides work until they are quiet but does not wait out a page time-out: paging
    // an absent device returns from here with no Connection Complete yet.
    pair.a.Enter([&] {
      AddConDevice(&to, true, true, kRoleMaster);
      HCI_Create_Connection_3(&to, kAclPacketTypesUpToFiveSlots, kPageScanRepetitionR1, 0, 0, kAllowRoleSwitch, false);
    });
    ASSERT_TRUE(pair.Run());
  }
  // The link record `host` holds for `peer`, copied; state 0 when it has none.
  static TLinks LinkOf(FakeHost& host, const BD_ADDR& peer) {
    // The copy is made inside Enter, so a caller never holds a pointer into the stack's table,
    // where the record may go away as the link closes.
    return host.Enter([&] {
      const TLinks* link = BD_ADDR2OpenLink(&peer);
      return link != nullptr ? *link : TLinks{};
    });
  }
  // A failed ASSERT leaves only this helper, not the test that called it, so callers check
  // HasFatalFailure before they use the link.
  void OpenLink() {
    CreateLinkFromA(AddressB());
    ASSERT_EQ(LinkOf(pair.a, AddressB()).state, LinkOpen);
    ASSERT_EQ(LinkOf(pair.b, AddressA()).state, LinkOpen);
  }
  // Needs an open link, since the request names A's connection handle. On return the exchange has
  // run as far as the hosts' preset answers take it, so those must be set before the call.
  void AuthenticateFromA() {
    const u16 handle = pair.HandleOf(kSideA);
    pair.a.Enter([&] { HCI_Authentication_Requested(handle); });
    ASSERT_TRUE(pair.Run());
  }

  MonitorLog monitor;
};

TEST_F(ControllerPairStacks, EachStackLearnsItsOwnControllerAndStartsCleanly) {
  EXPECT_FALSE(Same(AddressA(), AddressB()));
  for (int side : {kSideA, kSideB}) {
    SCOPED_TRACE(side == kSideA ? "A" : "B");
    // Starting from the invalid address makes the comparison fail if the stack leaves the output
    // untouched.
    BD_ADDR learned = InvalidBD_ADDR;
    pair.Host(side).Enter([&] { HcGetLocalBD_ADDR(&learned); });
    EXPECT_TRUE(Same(learned, pair.AddressOf(side)));
    EXPECT_TRUE(pair.Host(side).stackErrors.empty());
    // at() throws when no reset was sent at all, so a missing reset fails the test just as a
    // second one does.
    EXPECT_EQ(pair.CountersOf(side).commands.at(kOpReset), 1);
    // The buffer size the controller announced is what the stack counts with.
    EXPECT_EQ(pair.Host(side).Enter([] { return L2TellFreeACLBuffers(); }), pair.SettingsOf(side).aclCount);
  }
}

TEST_F(ControllerPairStacks, InquiryFindsTheOtherSideAndEndsAfterItsLength) {
  RecordMonitoringInto(pair.a, &monitor);
  pair.a.Enter([] { HCI_Inquiry(kGeneralInquiryLap, kInquiryLength, kUnlimitedResponses); });
  ASSERT_TRUE(pair.Run());
  // Counts afresh at each call, so the same lambda serves before and after the clock is moved.
  const auto forwarded = [&](u8 code) {
    return std::count_if(monitor.forwarded.begin(), monitor.forwarded.end(), [code](const Packet& e) { return e[1] == code; });
  };
  ASSERT_EQ(forwarded(kEvInquiryResult), 1);
  // This refers to an element of monitor.forwarded and may not survive further events being added,
  // so it is used only before the clock moves on.
  const Packet& result = *std::find_if(monitor.forwarded.begin(), monitor.forwarded.end(),
                                       [](const Packet& e) { return e[1] == kEvInquiryResult; });
  // The number of responses is octet 3 and the first address fills octets 4 to 9, so ten octets
  // must be there before they are read.
  ASSERT_GE(result.size(), 10u);
  EXPECT_EQ(result[3], 1) << "one response";
  EXPECT_TRUE(std::equal(AddressB().octet, AddressB().octet + 6, result.begin() + 4)) << Hex(result);

  // Stops at 2 * 1280 - 1 = 2559 ms, and the single millisecond after it must bring the
  // completion. Together the two steps pin the end of the inquiry to exactly 2560 ms.
  pair.AdvanceMs(kInquiryLength * kInquiryUnitMs - 1);
  EXPECT_EQ(forwarded(kEvInquiryComplete), 0) << "the inquiry ended before its length";
  pair.AdvanceMs(1);
  EXPECT_EQ(forwarded(kEvInquiryComplete), 1);
  // An inquiry of its full length is no sign of a stuck radio: no controller reset follows.
  EXPECT_EQ(pair.CountersOf(kSideA).commands.at(kOpReset), 1);
}

// `askForB` chooses between B's address and one that neither side has; `known` is the outcome the
// host should be told.
struct NameCase {
  const char* label;
  bool askForB;
  bool known;
};

// GoogleTest finds this overload by argument-dependent lookup and prints the label instead of the
// raw bytes of the struct.
void PrintTo(const NameCase& c, std::ostream* os) { *os << c.label; }

class ControllerPairNames : public ControllerPairStacks, public ::testing::WithParamInterface<NameCase> {};

TEST_P(ControllerPairNames, ReportsTheNameTheOtherStackSetOrThatThereIsNone) {
  const NameCase c = GetParam();
  const BD_ADDR absent{{0x42, 0x00, 0x7F, 0x01, 0xAA, 0x00}};
  const BD_ADDR asked = c.askForB ? AddressB() : absent;
  pair.a.Enter([&] { HCI_Remote_Name_Request(&asked, kPageScanRepetitionR1, 0, 0); });
  // One wait serves both cases: B's answer arrives within it, and for the absent device 6000 ms
  // lies past the 5120 ms page time-out.
  pair.AdvanceMs(kBeyondPageTimeoutMs);
  ASSERT_EQ(pair.a.remoteNames.size(), 1u);
  const FakeHost::NameReport& report = pair.a.remoteNames[0];
  EXPECT_TRUE(Same(report.address, asked));
  EXPECT_EQ(report.known, c.known);
  EXPECT_EQ(report.name, c.known ? pair.b.localName : "");
}

// The label becomes part of the test name, so it must be unique within the suite and hold only
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Names, ControllerPairNames,
                         ::testing::Values(NameCase{"OfTheOtherSide", true, true},
                                           NameCase{"OfAnAbsentDevice", false, false}),
                         [](const auto& info) { return std::string(info.param.label); });

// ---- links and data ----

struct LinkCase {
  const char* label;
  std::string revisionOfA;   // empty: A's controller refuses the vendor revision read
  bool bHonoursAutoAccept;   // false: B's stack is asked with Connection Request
};

void PrintTo(const LinkCase& c, std::ostream* os) { *os << c.label; }

class ControllerPairLinks : public ControllerPairStacks, public ::testing::WithParamInterface<LinkCase> {
 protected:
  // The base runs first to turn the event logs on; the disconnect reasons at the end of the test
  // are read from them.
  void Configure() override {
    ControllerPairStacks::Configure();
    pair.SettingsOf(kSideA).revision = GetParam().revisionOfA;
    pair.SettingsOf(kSideB).honourAutoAccept = GetParam().bHonoursAutoAccept;
  }
};

// A link made by A; A streams more ACL packets than it has controller buffers, and every one
// reaches B's reader, in order, on B's handle, with its boundary flags; each buffer comes back.
// B then ends the link and both tables are empty.
TEST_P(ControllerPairLinks, DataCrossesInOrderUnderFlowControlAndEitherSideEndsTheLink) {
  OpenLink();
  if (HasFatalFailure()) return;
  const u16 handleA = pair.HandleOf(kSideA), handleB = pair.HandleOf(kSideB);
  // Different handles make the later comparison meaningful: a packet that reached B still carrying
  // A's handle would not match.
  EXPECT_NE(handleA, handleB);
  pair.a.Enter([&] {
    EXPECT_EQ(BD_ADDR2CH(&AddressB()), handleA);
    EXPECT_TRUE(IsInitiator(&AddressB()));
  });
  pair.b.Enter([&] {
    EXPECT_EQ(BD_ADDR2CH(&AddressA()), handleB);
    EXPECT_FALSE(IsInitiator(&AddressA()));
  });
  // When B's controller accepts the link by itself, its stack sends no Accept command; otherwise
  // the stack must answer the Connection Request exactly once. count() gives 0 or 1 because it
  // looks up a map key.
  EXPECT_EQ(pair.CountersOf(kSideB).commands.count(kOpAcceptConnectionRequest), GetParam().bHonoursAutoAccept ? 0u : 1u);

  std::vector<Packet> received;
  gReceivedAcl = &received;
  const TLtPacketSinks sinks{nullptr, RecordAcl};
  pair.b.Enter([&] { LtSetPacketSinks(&sinks); });

  const u16 buffers = pair.SettingsOf(kSideA).aclCount;
  // With N buffers at most N packets can be outstanding, so one completion event returns at most
  // N. Sending 3N + 1 therefore takes at least four events, which is the bound checked below: for
  // N = 2, seven packets come back as 2 + 2 + 2 + 1 at best.
  const int count = 3 * buffers + 1;
  std::vector<Packet> expected;
  pair.a.Enter([&] {
    for (int i = 0; i < count; ++i) {
      // The length stays between 1 and aclLength, so no packet is empty or longer than a
      // controller buffer. While aclLength is above 74, the first three lengths are 1, 38 and 75.
      const u16 length = static_cast<u16>(1 + (i * 37) % pair.SettingsOf(kSideA).aclLength);
      // Packets 0, 3, 6 and so on start a frame and the two after each continue it, so both kinds
      // of boundary flag cross the pair.
      const u8 flags = i % 3 == 0 ? kAclFlagsFirst : kAclFlagsContinuation;
      TStackBuffer* data = TlAllocBuf(length + kStartL2capFragment, kStartL2capFragment, length);
      ASSERT_NE(data, nullptr);
      Packet payload(length);
      // The fill starts at the packet's own index, so neighbouring packets begin with different
      // octets and a swap shows up.
      for (u16 k = 0; k < length; ++k) payload[k] = static_cast<u8>(i + k);
      std::copy(payload.begin(), payload.end(), TlBufData(data));
      ASSERT_TRUE(HCI_DataPacket(data, handleA, flags, 0));
      // The expected packet carries B's handle, not A's, with the flags in the upper octet of the
      // same 16-bit field. It is recorded only after the stack has taken the data.
      expected.push_back(C::Acl(static_cast<u16>(handleB | (flags << 8)), payload));
    }
  });
  ASSERT_TRUE(pair.Run());

  // The sizes must agree before the loop, which indexes both vectors by the same counter.
  ASSERT_EQ(received.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(Hex(received[i]), Hex(expected[i])) << "packet " << i;
  EXPECT_EQ(pair.CountersOf(kSideB).aclPacketsDelivered, count);
  EXPECT_GE(pair.CountersOf(kSideA).completedPacketsEvents, 4) << "buffers came back more than once";
  // Two views of the same rule: the controller holds no packet any more, and the stack's own count
  // of free buffers is back at its full value.
  EXPECT_EQ(pair.BuffersInUse(kSideA), 0);
  EXPECT_EQ(pair.a.Enter([] { return L2TellFreeACLBuffers(); }), buffers);

  pair.b.Enter([&] { HCI_Disconnect(BD_ADDR2CH(&AddressA()), kStatusUserEndedConnection); });
  ASSERT_TRUE(pair.Run());
  pair.a.Enter([&] {
    EXPECT_EQ(BD_ADDR2OpenLink(&AddressB()), nullptr);
    EXPECT_EQ(NbrOfOpenACL(), 0);
  });
  pair.b.Enter([&] {
    EXPECT_EQ(BD_ADDR2OpenLink(&AddressA()), nullptr);
    EXPECT_EQ(NbrOfOpenACL(), 0);
  });
  // The side that ended the link hears its own host did; the other side hears the reason sent.
  const auto reasonOf = [](const std::vector<Packet>& events) { return events.empty() ? -1 : events.back()[6]; };
  // Status is octet 3 of a Disconnection Complete, the handle octets 4 and 5, and the reason octet
  // 6. With no such event reasonOf gives -1, which equals neither expected reason.
  EXPECT_EQ(reasonOf(EventsOf(pair.CountersOf(kSideB), kEvDisconnectionComplete)), kLocalHostEnded);
  EXPECT_EQ(reasonOf(EventsOf(pair.CountersOf(kSideA), kEvDisconnectionComplete)), kStatusUserEndedConnection);
}

INSTANTIATE_TEST_SUITE_P(Links, ControllerPairLinks,
                         ::testing::Values(LinkCase{"AutoAccepted", "Revision 1.8", true},
                                           LinkCase{"AcceptedByTheStack", "Revision 1.8", false},
                                           LinkCase{"RevisionReadRefused", "", true}),
                         [](const auto& info) { return std::string(info.param.label); });

TEST_F(ControllerPairStacks, PagingAnAbsentDeviceTimesOut) {
  const BD_ADDR absent{{0x42, 0x00, 0x7F, 0x01, 0xAA, 0x00}};
  CreateLinkFromA(absent);
  // Guards the next step: without it a controller that failed the page at once would pass as a
  // time-out.
  EXPECT_TRUE(EventsOf(pair.CountersOf(kSideA), kEvConnectionComplete).empty()) << "answered before the page time-out";
  pair.AdvanceMs(kBeyondPageTimeoutMs);
  const std::vector<Packet> completes = EventsOf(pair.CountersOf(kSideA), kEvConnectionComplete);
  ASSERT_EQ(completes.size(), 1u);
  EXPECT_EQ(completes[0][3], kStatusPageTimeout);
  pair.a.Enter([&] { EXPECT_EQ(BD_ADDR2OpenLink(&absent), nullptr); });
  EXPECT_TRUE(pair.b.storedKeys.empty());
  EXPECT_TRUE(EventsOf(pair.CountersOf(kSideB), kEvConnectionRequest).empty());
}

// The stack trusts the buffer count its controller announces; a controller that announces more
// than it has is overrun, and the pair must say so.
class ControllerPairOverrun : public ControllerPairStacks {
 protected:
  // The controller has two buffers but announces six, so the stack believes it may have six
  // packets outstanding. The overrun is deliberate, hence hostFaultsExpected.
  void Configure() override {
    ControllerPairStacks::Configure();
    pair.SettingsOf(kSideA).aclCount = 2;
    pair.SettingsOf(kSideA).announcedAclCount = 6;
    hostFaultsExpected = true;
  }
};

TEST_F(ControllerPairOverrun, PacketsBeyondTheControllersBuffersAreHostFaults) {
  OpenLink();
  if (HasFatalFailure()) return;
  const u16 handleA = pair.HandleOf(kSideA);
  pair.a.Enter([&] {
    // Six packets fit the announced count, so the stack sends them all without waiting for a
    // completion. Two find a buffer and reach B; the other 6 - 2 = 4 are counted as host faults.
    for (int i = 0; i < 6; ++i) {
      TStackBuffer* data = TlAllocBuf(8 + kStartL2capFragment, kStartL2capFragment, 8);
      ASSERT_NE(data, nullptr);
      std::memset(TlBufData(data), i, 8);
      ASSERT_TRUE(HCI_DataPacket(data, handleA, kAclFlagsFirst, 0));
    }
  });
  ASSERT_TRUE(pair.Run());
  EXPECT_EQ(pair.CountersOf(kSideA).hostFaults, 4);
  EXPECT_EQ(pair.CountersOf(kSideB).aclPacketsDelivered, 2);
  // A's stack must also hear of the overflow; how many times it reports it is left open.
  EXPECT_NE(std::count(pair.a.stackErrors.begin(), pair.a.stackErrors.end(), kStackErrorDataBufferOverflow), 0);
}

// ---- pairing ----

TEST_F(ControllerPairStacks, PinPairingGivesBothSidesOneKeyAndTheNextAuthenticationUsesIt) {
  OpenLink();
  if (HasFatalFailure()) return;
  // Both hosts get the same PIN before authentication starts. Neither has been given a link key
  // yet, so this first round has to go through the PIN.
  for (FakeHost* host : {&pair.a, &pair.b}) {
    host->pinAnswer = kHostAnswerNow;
    host->pin = "4711";
  }
  AuthenticateFromA();
  ASSERT_EQ(pair.a.pinRequests.size(), 1u);
  ASSERT_EQ(pair.b.pinRequests.size(), 1u);
  EXPECT_TRUE(Same(pair.a.pinRequests[0], AddressB()));
  EXPECT_TRUE(Same(pair.b.pinRequests[0], AddressA()));
  // The expected key is worked out from both addresses and the PIN, so the test shows that the
  // stored keys are the right ones and not merely equal to each other.
  const auto key = ControllerPair::DerivedLinkKey(AddressA(), AddressB(), "4711");
  const std::vector<u8> keyOctets(key.begin(), key.end());
  ASSERT_EQ(pair.a.storedKeys.size(), 1u);
  ASSERT_EQ(pair.b.storedKeys.size(), 1u);
  EXPECT_TRUE(Same(pair.a.storedKeys[0].address, AddressB()));
  EXPECT_TRUE(Same(pair.b.storedKeys[0].address, AddressA()));
  EXPECT_EQ(pair.a.storedKeys[0].key, keyOctets);
  EXPECT_EQ(pair.b.storedKeys[0].key, keyOctets);
  EXPECT_EQ(pair.a.storedKeys[0].type, 0);
  EXPECT_TRUE(LinkOf(pair.a, AddressB()).authenticated);
  // Another PIN must give another key; otherwise the comparisons above would hold whatever PIN was
  // used.
  EXPECT_NE(ControllerPair::DerivedLinkKey(AddressA(), AddressB(), "4712"), key);

  // Each host now answers with the key it was given; no PIN is asked for.
  for (FakeHost* host : {&pair.a, &pair.b}) {
    // The PIN requests of the first round are cleared, so that finding none after the second round
    // proves the stored key was enough.
    host->linkKeyAnswer = kHostAnswerNow;
    std::copy(host->storedKeys[0].key.begin(), host->storedKeys[0].key.end(), host->linkKey);
    host->pinRequests.clear();
  }
  AuthenticateFromA();
  EXPECT_TRUE(pair.a.pinRequests.empty());
  EXPECT_TRUE(pair.b.pinRequests.empty());
  // linkKeyRequests is not cleared between the rounds, so the single entry means B was asked for
  // its key in the second round and not in the first.
  EXPECT_EQ(pair.b.linkKeyRequests.size(), 1u) << "B was not asked for its key";
  const std::vector<Packet> results = EventsOf(pair.CountersOf(kSideA), kEvAuthenticationComplete);
  // The event log runs on through both rounds: entry 0 is the PIN pairing and entry 1 the
  // authentication with the stored key.
  ASSERT_EQ(results.size(), 2u);
  EXPECT_EQ(results[1][3], kStatusSuccess);
  EXPECT_TRUE(pair.a.invalidatedKeys.empty());

  // An authenticated link can be encrypted; both sides learn it.
  const u16 handleA = pair.HandleOf(kSideA);
  pair.a.Enter([&] { HCI_SetConEncryption(handleA, true); });
  ASSERT_TRUE(pair.Run());
  EXPECT_EQ(LinkOf(pair.a, AddressB()).encryption, 1);
  EXPECT_EQ(LinkOf(pair.b, AddressA()).encryption, 1);
}

// Each case sets how both hosts answer the key and PIN requests, and the status A's Authentication
// Complete must carry. A key octet or PIN counts only where the matching answer is kHostAnswerNow.
struct FailedPairingCase {
  const char* label;
  int keyAnswerA;
  u8 keyA;       // every octet of A's key (when answered)
  int keyAnswerB;
  u8 keyB;
  int pinAnswerA;
  const char* pinA;
  int pinAnswerB;
  const char* pinB;
  u8 status;
};

void PrintTo(const FailedPairingCase& c, std::ostream* os) { *os << c.label; }

class ControllerPairFailedPairing : public ControllerPairStacks, public ::testing::WithParamInterface<FailedPairingCase> {};

// A failed authentication reaches the requester with its reason, the requester's host is told
// to forget the key, no key is handed out, and the link cannot be encrypted.
TEST_P(ControllerPairFailedPairing, FailsAndTheKeyIsForgotten) {
  const FailedPairingCase c = GetParam();
  OpenLink();
  if (HasFatalFailure()) return;
  // The answers are set after the link is open and before authentication, because
  // AuthenticateFromA runs the whole exchange before it returns.
  pair.a.linkKeyAnswer = c.keyAnswerA;
  std::fill(std::begin(pair.a.linkKey), std::end(pair.a.linkKey), c.keyA);
  pair.b.linkKeyAnswer = c.keyAnswerB;
  std::fill(std::begin(pair.b.linkKey), std::end(pair.b.linkKey), c.keyB);
  pair.a.pinAnswer = c.pinAnswerA;
  pair.a.pin = c.pinA;
  pair.b.pinAnswer = c.pinAnswerB;
  pair.b.pin = c.pinB;
  AuthenticateFromA();

  const std::vector<Packet> results = EventsOf(pair.CountersOf(kSideA), kEvAuthenticationComplete);
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0][3], c.status);
  // Only A asked for the authentication, so it is A's host that must be told to drop its key for
  // B.
  ASSERT_EQ(pair.a.invalidatedKeys.size(), 1u);
  EXPECT_TRUE(Same(pair.a.invalidatedKeys[0], AddressB()));
  EXPECT_TRUE(pair.a.storedKeys.empty());
  EXPECT_TRUE(pair.b.storedKeys.empty());
  EXPECT_FALSE(LinkOf(pair.a, AddressB()).authenticated);

  const u16 handleA = pair.HandleOf(kSideA);
  // The request is made in spite of the failure, to show that it has no effect: A's record stays
  // unencrypted and B's controller reports no change.
  pair.a.Enter([&] { HCI_SetConEncryption(handleA, true); });
  ASSERT_TRUE(pair.Run());
  EXPECT_EQ(LinkOf(pair.a, AddressB()).encryption, 0);
  EXPECT_TRUE(EventsOf(pair.CountersOf(kSideB), kEvEncryptionChange).empty());
}

// Two sides that both answer but disagree, by PIN (1234 against 4321) or by key (0x11 against
// 0x22), end in kAuthenticationFailure. When B has no PIN or key to offer, the status is
// kPinOrKeyMissing.
INSTANTIATE_TEST_SUITE_P(
    Pairings, ControllerPairFailedPairing,
    ::testing::Values(
        FailedPairingCase{"DifferentPins", kHostAnswerNo, 0, kHostAnswerNo, 0, kHostAnswerNow, "1234", kHostAnswerNow,
                          "4321", kAuthenticationFailure},
        FailedPairingCase{"OtherSideRefusesThePin", kHostAnswerNo, 0, kHostAnswerNo, 0, kHostAnswerNow, "1234",
                          kHostAnswerNo, "", kPinOrKeyMissing},
        FailedPairingCase{"StoredKeysDiffer", kHostAnswerNow, 0x11, kHostAnswerNow, 0x22, kHostAnswerNo, "",
                          kHostAnswerNo, "", kAuthenticationFailure},
        FailedPairingCase{"OtherSideHasNoKey", kHostAnswerNow, 0x11, kHostAnswerNo, 0, kHostAnswerNo, "",
                          kHostAnswerNo, "", kPinOrKeyMissing}),
    [](const auto& info) { return std::string(info.param.label); });

}  // namespace
