// The security steps between a channel request and its opening, between two stacks over the
// emulated radio: PIN pairing with one host answering at once and the other later, the stored
// key used again, a wrong PIN, the user's authorization, and encryption.
#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "stack/core/stack_frame.h"
#include "stack/hci/hci_commands.h"
#include "tests/btvirt/l2cap_btvirt_fixture.h"

namespace {

using namespace std::chrono_literals;

constexpr u16 kOtherPsm = 0x1003;
constexpr char kPin[] = "4711";
constexpr char kWrongPin[] = "0815";
// The users' reasons.
constexpr int kAuthenticationFailed = 0x101;
constexpr int kRefused = 0x104;
constexpr int kRefusedForSecurity = 0x1003;

class L2capSecurityTest : public L2capBtvirtTest {
 protected:
  // The number of entries of one of a host's logs, read under its mutex.
  template <class Log>
  static std::size_t Count(SecurityHostStack& host, Log SecurityHostStack::*log) {
    return host.notifier.Read([&] { return (host.*log).size(); });
  }
  static bool WaitCount(SecurityHostStack& host, std::vector<SecurityHostStack::Question> SecurityHostStack::*log,
                        std::size_t count) {
    return host.notifier.WaitUntil([&] { return (host.*log).size() >= count; }, kBound);
  }
  // Both hosts answer the PIN at once, with the same PIN.
  void BothKnowThePin() {
    for (SecurityHostStack* host : {a.get(), b.get()}) {
      host->notifier.Record([&] {
        host->pinAnswer = kHostAnswerNow;
        host->pin = kPin;
      });
    }
  }
  // A answers the PIN at once; B's host leaves the question to the user, whose answer the test
  // gives later.
  void OnlyAKnowsThePinAtOnce() {
    a->notifier.Record([&] {
      a->pinAnswer = kHostAnswerNow;
      a->pin = kPin;
    });
    b->notifier.Record([&] { b->pinAnswer = kHostAnswerPending; });
  }
  // B's host was asked for the PIN of A's link, and nothing has opened yet. When B has a channel
  // that waits for the pairing, its user was told that the PIN is pending. Then the user's
  // `pin` is given.
  void AnswerBsPinLater(const char* pin, bool channelWaitsAtB) {
    ASSERT_TRUE(WaitCount(*b, &SecurityHostStack::pinRequests, 1)) << "B's host was never asked for a PIN";
    EXPECT_TRUE(SameAddress(b->notifier.Read([&] { return b->pinRequests[0].address; }), addressA));
    if (channelWaitsAtB) {
      ASSERT_TRUE(b->WaitInside([&] { return userB->pinPending.size() == 1; }, kBound))
          << "the waiting channel's user was not told that the PIN is pending";
    }
    a->Enter([&] { EXPECT_TRUE(userA->established.empty()); });
    b->Enter([&] { EXPECT_TRUE(HCI_PIN_Code_Request_Reply(&addressA, pin)); });
  }
};

// Legacy pairing when B's host asks for authentication of A's incoming channel: B's controller
// finds no key, both sides are asked for the PIN (A's host answers at once, B's user later),
// both hosts are given the same new key, and the channel opens. The next time the key is asked
// for it is given, and nobody is asked for a PIN again.
TEST_F(L2capSecurityTest, PinPairingThenTheStoredKeyIsUsedAgain) {
  OnlyAKnowsThePinAtOnce();
  b->notifier.Record([&] { b->askAuthentication = true; });
  ConnectFromA(kPsm);
  AnswerBsPinLater(kPin, true);
  ASSERT_TRUE(WaitEstablished()) << "the channel did not open after pairing";
  EXPECT_EQ(Count(*a, &SecurityHostStack::pinRequests), 1u);
  EXPECT_EQ(Count(*b, &SecurityHostStack::pinRequests), 1u);
  const auto keyOfB = a->KeyOf(addressB);
  const auto keyOfA = b->KeyOf(addressA);
  ASSERT_TRUE(keyOfB.has_value()) << "A's host was not given a key";
  ASSERT_TRUE(keyOfA.has_value()) << "B's host was not given a key";
  EXPECT_EQ(*keyOfB, *keyOfA);
  EXPECT_TRUE(LinkOf(*b, addressA).value_or(TLinks{}).authenticated);

  const u16 lcidA = a->Enter([&] { return userA->LastChannel(); });
  a->Enter([&] { L2CA_DisconnectReq(lcidA); });
  ASSERT_TRUE(WaitLinksGone());

  // The emulator asks a host for its key only when its own side authenticates (the other side's
  // controller answers from what it learnt in the pairing, as a controller that keeps keys may),
  // so this time A asks for authentication as well and each host is asked for the key it
  // stored. A's host gives it at once; B's host looks it up and replies later.
  b->notifier.Record([&] { b->linkKeyAnswer = kHostAnswerPending; });
  const std::size_t keyRequestsA = Count(*a, &SecurityHostStack::linkKeyRequests);
  const std::size_t keyRequestsB = Count(*b, &SecurityHostStack::linkKeyRequests);
  ConnectFromA(kPsm, true, false);
  ASSERT_TRUE(WaitCount(*b, &SecurityHostStack::linkKeyRequests, keyRequestsB + 1)) << "B's key was not asked for";
  EXPECT_GT(Count(*a, &SecurityHostStack::linkKeyRequests), keyRequestsA) << "A's key was not asked for";
  a->Enter([&] { EXPECT_EQ(userA->established.size(), 1u) << "opened before B's key was given"; });
  b->Enter([&] { L2ReplyToLinkKeyReq(kHostAnswerNow, &addressA, keyOfA->data()); });
  ASSERT_TRUE(WaitEstablished(2)) << "the channel did not open with the stored key";
  EXPECT_EQ(Count(*a, &SecurityHostStack::pinRequests), 1u) << "A was asked for a PIN again";
  EXPECT_EQ(Count(*b, &SecurityHostStack::pinRequests), 1u) << "B was asked for a PIN again";
  EXPECT_EQ(Count(*a, &SecurityHostStack::invalidatedKeys) + Count(*b, &SecurityHostStack::invalidatedKeys), 0u);
  EXPECT_TRUE(LinkOf(*a, addressB).value_or(TLinks{}).authenticated);
  EXPECT_TRUE(LinkOf(*b, addressA).value_or(TLinks{}).authenticated);
}

struct WrongPinCase {
  const char* label;
  bool initiatorAuthenticates;  // else B's host asks for the incoming channel
  int reasonForA;               // what A's user is told
};

class L2capWrongPinTest : public L2capSecurityTest, public ::testing::WithParamInterface<WrongPinCase> {};

// The two sides' PINs differ: the authentication fails, the side that asked for it forgets the
// device's key, and A's channel never opens.
TEST_P(L2capWrongPinTest, FailsTheChannelAndTheKeyIsForgotten) {
  const WrongPinCase c = GetParam();
  OnlyAKnowsThePinAtOnce();
  if (c.initiatorAuthenticates) {
    ConnectFromA(kPsm, true, false);
  } else {
    b->notifier.Record([&] { b->askAuthentication = true; });
    ConnectFromA(kPsm);
  }
  // Only an incoming channel waits at B; A's own waits before it asks B for anything.
  AnswerBsPinLater(kWrongPin, !c.initiatorAuthenticates);
  ASSERT_TRUE(a->WaitInside([&] { return !userA->noCon.empty(); }, kBound)) << "A's user was never told";
  a->Enter([&] {
    ASSERT_EQ(userA->noCon.size(), 1u);
    EXPECT_TRUE(SameAddress(userA->noCon[0].address, addressB));
    EXPECT_EQ(userA->noCon[0].reason, c.reasonForA);
    EXPECT_TRUE(userA->established.empty());
  });
  b->Enter([&] {
    EXPECT_TRUE(userB->established.empty());
    // B's user is told of a waiting incoming channel only by its end.
    if (!c.initiatorAuthenticates) {
      ASSERT_EQ(userB->disconnected.size(), 1u);
      EXPECT_EQ(userB->disconnected[0].reason, kAuthenticationFailed);
    }
  });
  SecurityHostStack& authenticator = c.initiatorAuthenticates ? *a : *b;
  const BD_ADDR& peer = c.initiatorAuthenticates ? addressB : addressA;
  ASSERT_TRUE(WaitCount(authenticator, &SecurityHostStack::invalidatedKeys, 1)) << "the host was not told to forget";
  EXPECT_TRUE(SameAddress(authenticator.notifier.Read([&] { return authenticator.invalidatedKeys[0].address; }), peer));
  EXPECT_TRUE(WaitLinksGone());
}

INSTANTIATE_TEST_SUITE_P(
    Authenticators, L2capWrongPinTest,
    ::testing::Values(WrongPinCase{"InitiatorAsks", true, kAuthenticationFailed},
                      WrongPinCase{"AcceptorsHostAsks", false, kRefusedForSecurity}),
    [](const auto& info) { return std::string(info.param.label); });

struct AuthorizationCase {
  const char* label;
  bool granted;
};

class L2capAuthorizationTest : public L2capSecurityTest, public ::testing::WithParamInterface<AuthorizationCase> {
 protected:
  // The state of the first channel in the stack's list, -1 when there is none.
  static int FirstChannelState(SecurityHostStack& stack) {
    return stack.Enter([] {
      const TUsedCIDs* channel = FirstCID();
      return channel != nullptr ? static_cast<int>(channel->state) : -1;
    });
  }
};

// B's host leaves the decision to its user: the channel waits, on both sides, until the user's
// answer for this device and this service comes.
TEST_P(L2capAuthorizationTest, ChannelWaitsForTheUsersAnswer) {
  const AuthorizationCase c = GetParam();
  b->notifier.Record([&] { b->acceptAnswer = kHostAnswerPending; });
  ConnectFromA(kPsm);
  ASSERT_TRUE(WaitCount(*b, &SecurityHostStack::acceptQuestions, 1)) << "B's host was never asked";
  const SecurityHostStack::Question asked = b->notifier.Read([&] { return b->acceptQuestions[0]; });
  EXPECT_TRUE(SameAddress(asked.address, addressA));
  EXPECT_EQ(asked.psm, kPsm);
  // Time for a wrongly opened channel to show; the answer never comes by itself.
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(FirstChannelState(*b), ChW4Authorization);
  EXPECT_EQ(FirstChannelState(*a), ChW4ConnectRsp);
  a->Enter([&] { EXPECT_TRUE(userA->established.empty() && userA->noCon.empty()); });
  b->Enter([&] { EXPECT_TRUE(userB->established.empty()); });

  // An answer to a question that was not asked changes nothing.
  b->Enter([&] {
    L2AuthorizeDev(&addressA, kOtherPsm, true);
    EXPECT_EQ(MiGetLastError(), kL2ErrorNoChannelToAuthorize);
  });
  EXPECT_EQ(FirstChannelState(*b), ChW4Authorization);

  b->Enter([&] { L2AuthorizeDev(&addressA, kPsm, c.granted); });
  if (c.granted) {
    ASSERT_TRUE(WaitEstablished()) << "the channel did not open after the user's yes";
    return;
  }
  ASSERT_TRUE(a->WaitInside([&] { return !userA->noCon.empty(); }, kBound)) << "A's user was never told";
  a->Enter([&] { EXPECT_EQ(userA->noCon[0].reason, kRefusedForSecurity); });
  b->Enter([&] {
    ASSERT_EQ(userB->disconnected.size(), 1u);
    EXPECT_EQ(userB->disconnected[0].reason, kRefused);
    EXPECT_TRUE(userB->established.empty());
  });
  EXPECT_TRUE(WaitLinksGone());
}

INSTANTIATE_TEST_SUITE_P(Answers, L2capAuthorizationTest,
                         ::testing::Values(AuthorizationCase{"Granted", true}, AuthorizationCase{"Denied", false}),
                         [](const auto& info) { return std::string(info.param.label); });

struct EncryptionCase {
  const char* label;
  bool initiatorAsks;  // else B's host wants it for its service
};

class L2capEncryptionTest : public L2capSecurityTest, public ::testing::WithParamInterface<EncryptionCase> {};

// Encryption is switched on for the channel by whichever side wants it: once the channel is
// open, both sides' link records show it on.
TEST_P(L2capEncryptionTest, IsOnWhenTheChannelOpens) {
  const EncryptionCase c = GetParam();
  BothKnowThePin();
  if (c.initiatorAsks) {
    ConnectFromA(kPsm, true, true);
  } else {
    b->notifier.Record([&] {
      b->askAuthentication = true;
      b->wantEncryption = true;
    });
    ConnectFromA(kPsm);
  }
  ASSERT_TRUE(WaitEstablished()) << "the channel did not open";
  const std::optional<TLinks> linkA = LinkOf(*a, addressB);
  const std::optional<TLinks> linkB = LinkOf(*b, addressA);
  ASSERT_TRUE(linkA.has_value() && linkB.has_value());
  EXPECT_NE(linkA->encryption, 0) << "A's link record says unencrypted";
  EXPECT_NE(linkB->encryption, 0) << "B's link record says unencrypted";
  EXPECT_TRUE(c.initiatorAsks ? linkA->authenticated : linkB->authenticated);
  if (!c.initiatorAsks) {
    const auto asked = b->notifier.Read([&] { return b->encryptionQuestions; });
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_TRUE(SameAddress(asked[0].address, addressA));
    EXPECT_EQ(asked[0].psm, kPsm);
  }
}

INSTANTIATE_TEST_SUITE_P(Askers, L2capEncryptionTest,
                         ::testing::Values(EncryptionCase{"InitiatorAsks", true},
                                           EncryptionCase{"AcceptorsHostWants", false}),
                         [](const auto& info) { return std::string(info.param.label); });

}  // namespace
