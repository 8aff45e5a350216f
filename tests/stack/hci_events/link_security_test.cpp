// The security events of a link as L2CAP handles them today: PIN and link key questions with
// the host's answers, authentication with its retries, encryption; and received ACL data,
// which has no channel to go to yet.
#include "tests/stack/hci_events/hci_event_fixture.h"

namespace {

using C = FakeController;
using HciEventsSecurity = HciEventsFixture;

// The tests hand this array on as a whole 16-octet key, by memcpy or by pointer, so it must not
// become shorter. No octet value occurs twice, so a reply with the key reversed or shifted cannot
// compare equal.
const Packet kKey = {0x10, 0x32, 0x54, 0x76, 0x98, 0xBA, 0xDC, 0xFE, 0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF};

// ---- PIN ----

struct PinCase {
  const char* name;
  int answer;
  // Complete packets in sending order. An empty list means that the stack must stay silent because
  // the user has not answered yet.
  std::vector<Packet> expectedSent;
};
void PrintTo(const PinCase& c, std::ostream* os) { *os << c.name; }


class HciEventsPin : public HciEventsFixture, public ::testing::WithParamInterface<PinCase> {};

TEST_P(HciEventsPin, HostAnswerDecidesTheReply) {
  host.pinAnswer = GetParam().answer;
  host.pin = "1234";
  InjectEvent(kEvPinCodeRequest, WithAddress({}, peer));
  ASSERT_EQ(host.pinRequests.size(), 1u);
  EXPECT_TRUE(SameAddress(host.pinRequests[0], peer));
  // The whole list is compared, so an extra packet fails the case just as a missing or altered one
  // does.
  EXPECT_EQ(controller.TakePackets(), GetParam().expectedSent);
}

Packet PinReply() {
  // A free function cannot reach the fixture's member peer, so the address is written out. It has
  // to equal peer, because the request is injected for peer and this reply is compared with the
  // answer to it.
  Packet p = WithAddress({}, Address({0x11, 0x22, 0x33, 0x44, 0x55, 0x66}), {4, '1', '2', '3', '4'});
  // The PIN field has a fixed width: 6 octets of address, 1 of length and 16 of PIN make 23. The
  // 11 octets built above are filled up with zeros, while the length octet stays 4.
  p.resize(6 + 1 + 16, 0x00);
  return p;
}

INSTANTIATE_TEST_SUITE_P(
    Answers, HciEventsPin,
    ::testing::Values(
        PinCase{"none", kHostAnswerNo,
                {C::Command(kOpPinCodeRequestNegReply, WithAddress({}, Address({0x11, 0x22, 0x33, 0x44, 0x55, 0x66})))}},
        PinCase{"now", kHostAnswerNow, {C::Command(kOpPinCodeRequestReply, PinReply())}},
        PinCase{"userIsAsked", kHostAnswerPending, {}}),
    [](const ::testing::TestParamInfo<PinCase>& info) { return std::string(info.param.name); });

TEST_F(HciEventsSecurity, PinRequestGivesAPendingConnectionTwoMinutes) {
  host.pinAnswer = kHostAnswerPending;
  RequestLink(peer);  // 30 seconds for the connection
  // Ten of the 30 seconds are left when the PIN request arrives.
  host.AdvanceSeconds(20);
  InjectEvent(kEvPinCodeRequest, WithAddress({}, peer));
  // The connection request is now 120 seconds old, far past its first limit of 30, but the PIN
  // request is only 100 seconds old. Silence here shows that the limit was replaced.
  host.AdvanceSeconds(100);
  EXPECT_TRUE(controller.TakePackets().empty()) << "the connection attempt is still given time";
  // This makes 121 seconds since the PIN request, one more than the new limit.
  host.AdvanceSeconds(21);
  const std::vector<u16> sent = controller.TakeOpcodes();
  ASSERT_FALSE(sent.empty());
  EXPECT_EQ(sent.front(), kOpReset) << "120 seconds after the PIN request the attempt times out";
  ASSERT_EQ(monitor.failures.size(), 1u);
  // The failure names the command that ran out of time, not the reset that the stack sends because
  // of it.
  EXPECT_EQ(monitor.failures[0].opcode, kOpCreateConnection);
}

// ---- link keys ----

struct LinkKeyCase {
  const char* name;
  int answer;
  std::vector<Packet> expectedSent;
};
void PrintTo(const LinkKeyCase& c, std::ostream* os) { *os << c.name; }


class HciEventsLinkKey : public HciEventsFixture, public ::testing::WithParamInterface<LinkKeyCase> {};

TEST_P(HciEventsLinkKey, HostAnswerDecidesTheReply) {
  host.linkKeyAnswer = GetParam().answer;
  // The key has to be in the fake host before the event, because with kHostAnswerNow the reply is
  // built while the event is handled.
  std::memcpy(host.linkKey, kKey.data(), 16);
  InjectEvent(kEvLinkKeyRequest, WithAddress({}, peer));
  ASSERT_EQ(host.linkKeyRequests.size(), 1u);
  EXPECT_EQ(controller.TakePackets(), GetParam().expectedSent);
}

// The same address as the fixture's peer, which the parameter lists below cannot reach. If one
// changes, the other must follow, or the expected replies no longer match.
const BD_ADDR kPeer = Address({0x11, 0x22, 0x33, 0x44, 0x55, 0x66});

INSTANTIATE_TEST_SUITE_P(
    Answers, HciEventsLinkKey,
    ::testing::Values(LinkKeyCase{"none", kHostAnswerNo, {C::Command(kOpLinkKeyRequestNegReply, WithAddress({}, kPeer))}},
                      LinkKeyCase{"now", kHostAnswerNow, {C::Command(kOpLinkKeyRequestReply, WithAddress({}, kPeer, kKey))}},
                      LinkKeyCase{"lookingUp", kHostAnswerPending, {}}),
    [](const ::testing::TestParamInfo<LinkKeyCase>& info) { return std::string(info.param.name); });

TEST_F(HciEventsSecurity, LateLinkKeyAnswersAreSentWhenTheHostHasThem) {
  host.linkKeyAnswer = kHostAnswerPending;
  InjectEvent(kEvLinkKeyRequest, WithAddress({}, peer));
  ASSERT_TRUE(controller.TakePackets().empty());
  // The key arrives after the event has been handled, so the reply must come from this call and
  // not from the event.
  InStack([&] { L2ReplyToLinkKeyReq(kHostAnswerNow, &peer, kKey.data()); });
  // No request was injected for otherPeer. The reply follows the address and the answer given
  // here, and a refusal is sent without a key.
  InStack([&] { L2ReplyToLinkKeyReq(kHostAnswerNo, &otherPeer, nullptr); });
  EXPECT_EQ(controller.TakePackets(),
            (std::vector<Packet>{C::Command(kOpLinkKeyRequestReply, WithAddress({}, peer, kKey)),
                                 C::Command(kOpLinkKeyRequestNegReply, WithAddress({}, otherPeer))}));
}

// ---- authentication and encryption ----

TEST_F(HciEventsSecurity, RefusedAuthenticationIsRetriedAtMost32Times) {
  OpenIncomingLink(peer, 0x0001);
  for (int attempt = 1; attempt <= 32; ++attempt) {
    // The parameters are the status and then the handle, low octet first, so 0x01, 0x00 is link
    // 0x0001.
    InjectEvent(kEvAuthenticationComplete, {kStatusCommandDisallowed, 0x01, 0x00});
    // Each refusal must lead to exactly one new request. The assertion ends the test at the first
    // wrong attempt, since the count would be off for those that follow.
    ASSERT_EQ(controller.Serve(), std::vector<u16>{kOpAuthenticationRequested}) << "attempt " << attempt;
  }
  InjectEvent(kEvAuthenticationComplete, {kStatusCommandDisallowed, 0x01, 0x00});
  EXPECT_TRUE(controller.TakePackets().empty()) << "the 33rd refusal is a failure";
  // One entry after 33 refusals shows that the 32 retried ones left the key alone and that only
  // the last one had it forgotten.
  ASSERT_EQ(host.invalidatedKeys.size(), 1u);
  EXPECT_TRUE(SameAddress(host.invalidatedKeys[0], peer));
  EXPECT_FALSE(LinkOf(peer).authenticated);

  // The count starts afresh: the next refusal is retried again.
  InjectEvent(kEvAuthenticationComplete, {kStatusCommandDisallowed, 0x01, 0x00});
  EXPECT_EQ(controller.TakeOpcodes(), std::vector<u16>{kOpAuthenticationRequested});
}

TEST_F(HciEventsSecurity, RefusedAuthenticationRequestedCommandIsRetried) {
  OpenIncomingLink(peer, 0x0001);
  InStack([] { HCI_Authentication_Requested(0x0001); });
  ASSERT_EQ(controller.TakeOpcodes(), std::vector<u16>{kOpAuthenticationRequested});
  // Here the refusal comes as a Command Status, where 0x0C is Command Disallowed. That event names
  // the opcode but no handle, yet the repeated command below must still carry handle 0x0001.
  InjectCommandStatus(kOpAuthenticationRequested, 0x0C);
  EXPECT_EQ(controller.TakePackets(), std::vector<Packet>{C::Command(kOpAuthenticationRequested, {0x01, 0x00})});
}

TEST_F(HciEventsSecurity, AuthenticationResultMarksTheLinkOrForgetsTheKey) {
  OpenIncomingLink(peer, 0x0001);
  // Two links with opposite results show that each result is applied by its handle.
  OpenIncomingLink(otherPeer, 0x0002);
  InjectEvent(kEvAuthenticationComplete, {kStatusSuccess, 0x01, 0x00});
  // Unlike Command Disallowed, this status makes the stack forget the key at the first event,
  // without going through the 32 retries.
  InjectEvent(kEvAuthenticationComplete, {0x05, 0x02, 0x00});  // authentication failure
  EXPECT_TRUE(LinkOf(peer).authenticated);
  EXPECT_FALSE(LinkOf(otherPeer).authenticated);
  ASSERT_EQ(host.invalidatedKeys.size(), 1u);
  EXPECT_TRUE(SameAddress(host.invalidatedKeys[0], otherPeer));
}

TEST_F(HciEventsSecurity, EncryptionIsRecordedOnlyWhenTheChangeSucceeded) {
  OpenIncomingLink(peer, 0x0001);
  InjectEvent(kEvEncryptionChange, {kStatusSuccess, 0x01, 0x00, 0x01});
  EXPECT_EQ(LinkOf(peer).encryption, 1);
  // The failed event carries mode 0 while the link is at 1. A handler that stored the mode without
  // looking at the status would turn the record to 0 here.
  InjectEvent(kEvEncryptionChange, {0x05, 0x01, 0x00, 0x00});
  EXPECT_EQ(LinkOf(peer).encryption, 1);
  // The same mode with a success status does change the record, so the value kept above was due to
  // the status.
  InjectEvent(kEvEncryptionChange, {kStatusSuccess, 0x01, 0x00, 0x00});
  EXPECT_EQ(LinkOf(peer).encryption, 0);
}

// ---- data without channels ----

TEST_F(HciEventsSecurity, ReceivedAclDataHasNoReceiverAndIsFreed) {
  OpenIncomingLink(peer, 0x0001);
  // Counted after the link is open, so that the link's own records belong to the baseline.
  const std::size_t before = host.LiveAllocations();
  // In 0x2001 the low twelve bits are handle 0x0001 and the bits above them mark a start packet.
  // The payload is a well-formed frame: length 4, channel 0x0040, then four octets.
  controller.Send(C::Acl(0x2001, {0x04, 0x00, 0x40, 0x00, 'd', 'a', 't', 'a'}));
  EXPECT_EQ(host.LiveAllocations(), before);
  // The frame is dropped silently; the peer gets no reject for a channel that does not exist.
  EXPECT_TRUE(controller.TakePackets().empty());
}

}  // namespace
