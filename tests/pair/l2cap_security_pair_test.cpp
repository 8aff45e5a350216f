// The steps between a connection request and an open channel, between two stacks: the host's
// answer to an incoming channel, the user's authorization, authentication with legacy pairing
// (PIN or stored key, answered at once or later), the host's exempt devices, encryption, and
// what a failing second channel leaves of a working first one.
#include <array>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "stack/hci/hci_commands.h"
#include "stack/hci/hci_constants.h"
#include "tests/pair/l2cap_pair_fixture.h"

namespace {

constexpr u16 kPsmSdp = 1;
constexpr u16 kUnregisteredPsm = 0x1005;
constexpr ConnectionAnswer kSuccess{kConnectSuccess, 0};
constexpr ConnectionAnswer kAuthenticationPending{kConnectPending, kPendingAuthentication};
constexpr ConnectionAnswer kAuthorizationPending{kConnectPending, kPendingAuthorization};
constexpr ConnectionAnswer kRefusedSecurity{kConnectRefusedSecurity, 0};
constexpr ConnectionAnswer kRefusedPsm{kConnectRefusedPsm, 0};
constexpr int kPeerRefusedSecurity = kReasonPeerRefusedBase + kConnectRefusedSecurity;
constexpr u32 kMsPerSecond = 1000;
const BD_ADDR kStranger{{0x42, 0x00, 0x7E, 0x01, 0xAA, 0x00}};

std::vector<u8> Octets(const std::array<u8, 16>& key) { return std::vector<u8>(key.begin(), key.end()); }

class L2capSecurityPair : public L2capPairTest {
 protected:
  void AnswerPins(const std::string& pinA, const std::string& pinB) {
    pair.a.pinAnswer = kHostAnswerNow;
    pair.a.pin = pinA;
    pair.b.pinAnswer = kHostAnswerNow;
    pair.b.pin = pinB;
  }
  void Authorize(const BD_ADDR& address, u16 psm, bool granted) {
    pair.b.Enter([&] { L2AuthorizeDev(&address, psm, granted); });
    ASSERT_TRUE(pair.Run());
  }
  // The lcid of the newest channel record of `side`, 0 when it has none.
  u16 NewestChannel(int side) {
    const std::vector<ChannelView> channels = Channels(side);
    return channels.empty() ? 0 : channels.back().lcid;
  }
  // No callback at all reached the user.
  static void ExpectToldNothing(const L2capRecorder& user) {
    EXPECT_TRUE(user.established.empty());
    EXPECT_TRUE(user.noCon.empty());
    EXPECT_TRUE(user.disconnected.empty());
    EXPECT_TRUE(user.timeOuts.empty());
    EXPECT_TRUE(user.pinPending.empty());
    EXPECT_TRUE(user.configCfm.empty());
  }
};

// ---- the host's answer ----

struct RefusalCase {
  const char* label;
  u16 psm;
  int acceptAnswer;
  ConnectionAnswer answer;  // what B sends
  int reason;               // what A's user is told
  bool hostAsked;
};

void PrintTo(const RefusalCase& c, std::ostream* os) { *os << c.label; }

class L2capPairRefusal : public L2capSecurityPair, public ::testing::WithParamInterface<RefusalCase> {};

// A refused channel fails for A's user with the peer's result. B's user hears of it only as
// the removal of a channel it was never offered, and of an unregistered PSM not at all. A
// takes down the link it made for the channel.
TEST_P(L2capPairRefusal, OpenerIsToldThePeersResultAndTheRefuserKeepsNothing) {
  const RefusalCase c = GetParam();
  if (c.psm != kPsm) {
    ASSERT_TRUE(pair.a.Enter([&] { return userA.Register(c.psm); }));
  }
  pair.b.acceptAnswer = c.acceptAnswer;
  ConnectFromA(c.psm);

  EXPECT_EQ(ConnectionAnswersSent(pair.CountersOf(kSideB)), std::vector<ConnectionAnswer>{c.answer});
  ASSERT_EQ(userA.noCon.size(), 1u);
  EXPECT_TRUE(SameAddress(userA.noCon[0].address, AddressB()));
  EXPECT_EQ(userA.noCon[0].reason, c.reason);
  EXPECT_TRUE(userA.established.empty());
  EXPECT_TRUE(userA.disconnected.empty());

  EXPECT_EQ(pair.b.acceptQuestions.size(), c.hostAsked ? 1u : 0u);
  if (c.hostAsked) {
    ASSERT_EQ(userB.disconnected.size(), 1u);
    EXPECT_EQ(userB.disconnected[0].lcid, kL2FirstDynamicChannel);
    EXPECT_EQ(userB.disconnected[0].reason, kReasonRefused);
    userB.disconnected.clear();
  }
  ExpectToldNothing(userB);
  EXPECT_TRUE(Channels(kSideA).empty());
  EXPECT_TRUE(Channels(kSideB).empty());
  EXPECT_EQ(pair.HandleOf(kSideA), kNoHandle);
}

INSTANTIATE_TEST_SUITE_P(
    Refusals, L2capPairRefusal,
    ::testing::Values(RefusalCase{"HostRefuses", kPsm, kHostAnswerNo, kRefusedSecurity, kPeerRefusedSecurity, true},
                      RefusalCase{"PsmNotRegistered", kUnregisteredPsm, kHostAnswerNow, kRefusedPsm,
                                  kReasonPeerRefusedBase + kConnectRefusedPsm, false}),
    [](const auto& info) { return std::string(info.param.label); });

// ---- the user's authorization ----

struct AuthorizationCase {
  const char* label;
  bool granted;
  bool authenticate;  // B's host also wants the channel authenticated
  std::vector<ConnectionAnswer> answers;  // what B sends, in order
};

void PrintTo(const AuthorizationCase& c, std::ostream* os) { *os << c.label; }

class L2capPairAuthorization : public L2capSecurityPair, public ::testing::WithParamInterface<AuthorizationCase> {};

// B's host asks its user: A is told the answer is pending for authorization and its channel
// waits, nothing opens; the user's answer refuses the channel or lets it go on, through
// authentication when B's host wants that, to the open channel.
TEST_P(L2capPairAuthorization, ChannelWaitsForTheUsersAnswer) {
  const AuthorizationCase c = GetParam();
  AnswerPins("8642", "8642");
  pair.b.acceptAnswer = kHostAnswerPending;
  pair.b.askAuthentication = c.authenticate;
  ConnectFromA();
  ASSERT_EQ(ConnectionAnswersSent(pair.CountersOf(kSideB)), std::vector<ConnectionAnswer>{kAuthorizationPending});
  EXPECT_EQ(OnlyChannelState(kSideA), ChW4ConnectRsp);
  EXPECT_EQ(OnlyChannelState(kSideB), ChW4Authorization);
  ExpectToldNothing(userA);
  ExpectToldNothing(userB);
  ASSERT_EQ(pair.b.acceptQuestions.size(), 1u);
  EXPECT_TRUE(SameAddress(pair.b.acceptQuestions[0].address, AddressA()));
  EXPECT_EQ(pair.b.acceptQuestions[0].psm, kPsm);
  EXPECT_TRUE(pair.b.pinRequests.empty()) << "authenticated before the user answered";

  Authorize(AddressA(), kPsm, c.granted);
  EXPECT_EQ(ConnectionAnswersSent(pair.CountersOf(kSideB)), c.answers);
  EXPECT_EQ(pair.b.pinRequests.size(), c.granted && c.authenticate ? 1u : 0u);
  if (c.granted) {
    ASSERT_EQ(userA.established.size(), 1u);
    ASSERT_EQ(userB.established.size(), 1u);
    ExpectDataFlows(userA.LastChannel(), userB.LastChannel());
    return;
  }
  ASSERT_EQ(userA.noCon.size(), 1u);
  EXPECT_EQ(userA.noCon[0].reason, kPeerRefusedSecurity);
  ASSERT_EQ(userB.disconnected.size(), 1u);
  EXPECT_EQ(userB.disconnected[0].reason, kReasonRefused);
  EXPECT_TRUE(userA.established.empty());
  EXPECT_TRUE(userB.established.empty());
  EXPECT_TRUE(Channels(kSideA).empty());
  EXPECT_TRUE(Channels(kSideB).empty());
}

INSTANTIATE_TEST_SUITE_P(
    Answers, L2capPairAuthorization,
    ::testing::Values(AuthorizationCase{"Granted", true, false, {kAuthorizationPending, kSuccess}},
                      AuthorizationCase{"GrantedThenAuthenticated", true, true,
                                        {kAuthorizationPending, kAuthenticationPending, kSuccess}},
                      AuthorizationCase{"Denied", false, false, {kAuthorizationPending, kRefusedSecurity}}),
    [](const auto& info) { return std::string(info.param.label); });

struct StrayAnswerCase {
  const char* label;
  bool anotherDevice;
  u16 psm;
  bool granted;
};

void PrintTo(const StrayAnswerCase& c, std::ostream* os) { *os << c.label; }

class L2capPairStrayAnswer : public L2capSecurityPair, public ::testing::WithParamInterface<StrayAnswerCase> {};

// An answer to a question that was not asked (another service, another device) finds no
// channel: last error 215, and the waiting channel neither opens nor goes. The right answer
// still opens it afterwards.
TEST_P(L2capPairStrayAnswer, LeavesTheWaitingChannelAlone) {
  const StrayAnswerCase c = GetParam();
  ASSERT_TRUE(pair.b.Enter([&] { return userB.Register(kOtherPsm); }));
  pair.b.acceptAnswer = kHostAnswerPending;
  ConnectFromA();
  ASSERT_EQ(OnlyChannelState(kSideB), ChW4Authorization);

  const BD_ADDR who = c.anotherDevice ? kStranger : AddressA();
  const int error = pair.b.Enter([&] {
    L2AuthorizeDev(&who, c.psm, c.granted);
    return MiGetLastError();
  });
  EXPECT_EQ(error, kL2ErrorNoChannelToAuthorize);
  ASSERT_TRUE(pair.Run());
  EXPECT_EQ(OnlyChannelState(kSideA), ChW4ConnectRsp);
  EXPECT_EQ(OnlyChannelState(kSideB), ChW4Authorization);
  EXPECT_EQ(ConnectionAnswersSent(pair.CountersOf(kSideB)), std::vector<ConnectionAnswer>{kAuthorizationPending});
  ExpectToldNothing(userA);
  ExpectToldNothing(userB);

  Authorize(AddressA(), kPsm, true);
  EXPECT_EQ(LastError(kSideB), 0);
  EXPECT_EQ(userA.established.size(), 1u);
  EXPECT_EQ(userB.established.size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Answers, L2capPairStrayAnswer,
                         ::testing::Values(StrayAnswerCase{"AnotherServiceDenied", false, kOtherPsm, false},
                                           StrayAnswerCase{"AnotherServiceGranted", false, kOtherPsm, true},
                                           StrayAnswerCase{"AnotherDeviceDenied", true, kPsm, false}),
                         [](const auto& info) { return std::string(info.param.label); });

// A user who never answers: A gives up on the pending answer after its own wait, and B's
// channel goes when its wait for the user runs out, not before and not never. The channel
// already open on the link is untouched by both.
TEST_F(L2capSecurityPair, ChannelWaitingForTheUserFailsAfterItsWait) {
  u16 lcidA = 0, lcidB = 0;
  OpenChannel(&lcidA, &lcidB);
  if (HasFatalFailure()) return;
  pair.b.acceptAnswer = kHostAnswerPending;
  const u32 askedAt = pair.NowMs();
  ConnectFromA();
  const u16 waitingB = NewestChannel(kSideB);
  ASSERT_EQ(Channels(kSideB).size(), 2u);
  ASSERT_EQ(Channels(kSideB).back().state, ChW4Authorization);

  pair.AdvanceMs(kPendingConnectionSeconds * kMsPerSecond);
  ASSERT_EQ(userA.noCon.size(), 1u) << "A waits for a pending answer no longer than its own limit";
  EXPECT_EQ(userA.noCon[0].reason, kReasonRequestTimeout);
  EXPECT_EQ(userA.timeOuts.size(), 1u);
  EXPECT_EQ(Channels(kSideB).size(), 2u);

  pair.AdvanceMs(askedAt + kSecurityWaitSeconds * kMsPerSecond - 1 - pair.NowMs());
  ASSERT_EQ(Channels(kSideB).size(), 2u) << "B's channel stopped waiting for the user early";
  EXPECT_TRUE(userB.disconnected.empty());
  pair.AdvanceMs(1);
  ASSERT_EQ(Channels(kSideB).size(), 1u) << "B's channel waits for the user beyond its limit";
  ASSERT_EQ(userB.disconnected.size(), 1u);
  EXPECT_EQ(userB.disconnected[0].lcid, waitingB);
  EXPECT_EQ(userB.disconnected[0].reason, kReasonRequestTimeout);
  EXPECT_EQ(ConnectionAnswersSent(pair.CountersOf(kSideB)).back(), kRefusedSecurity);
  const int late = pair.b.Enter([&] {
    L2AuthorizeDev(&AddressA(), kPsm, true);
    return MiGetLastError();
  });
  EXPECT_EQ(late, kL2ErrorNoChannelToAuthorize) << "a late answer found a channel";

  EXPECT_TRUE(userA.disconnected.empty());
  EXPECT_EQ(Channels(kSideA).size(), 1u);
  ExpectDataFlows(lcidA, lcidB);
}

// ---- authentication with legacy pairing ----

struct PairingCase {
  const char* label;
  int askingSide;  // the side whose host asks its user for the PIN; -1: both answer at once
};

void PrintTo(const PairingCase& c, std::ostream* os) { *os << c.label; }

class L2capPairPinPairing : public L2capSecurityPair, public ::testing::WithParamInterface<PairingCase> {};

// A wants an authenticated channel to a device it has no key for: both sides are asked for the
// PIN, a host that asks its user replies later itself, and meanwhile the users of its channels
// on the link are told (A's waiting channel; B has none yet, A asks for it only afterwards).
// The channel opens after the pairing and both hosts get the new key. A second channel on a
// new link authenticates with the stored keys, no PIN asked.
TEST_P(L2capPairPinPairing, OpensAfterPairingAndTheNextLinkUsesTheStoredKey) {
  const PairingCase c = GetParam();
  const std::string pin = "4711";
  AnswerPins(pin, pin);
  if (c.askingSide >= 0) pair.Host(c.askingSide).pinAnswer = kHostAnswerPending;
  ConnectFromA(kPsm, true);

  for (int side : {kSideA, kSideB}) {
    ASSERT_EQ(pair.Host(side).pinRequests.size(), 1u);
    EXPECT_TRUE(SameAddress(pair.Host(side).pinRequests[0], pair.AddressOf(1 - side)));
  }
  if (c.askingSide >= 0) {
    ASSERT_EQ(OnlyChannelState(kSideA), ChW4Authentication);
    EXPECT_TRUE(Channels(kSideB).empty());
    EXPECT_TRUE(userA.established.empty());
    EXPECT_TRUE(pair.a.storedKeys.empty());
    const std::vector<u16> toldA =
        c.askingSide == kSideA ? std::vector<u16>{Channels(kSideA)[0].lcid} : std::vector<u16>{};
    EXPECT_EQ(userA.pinPending, toldA);
    EXPECT_TRUE(userB.pinPending.empty());
    const BD_ADDR peer = pair.AddressOf(1 - c.askingSide);
    ASSERT_TRUE(pair.Host(c.askingSide).Enter([&] { return HCI_PIN_Code_Request_Reply(&peer, pin.c_str()); }));
    ASSERT_TRUE(pair.Run());
  } else {
    EXPECT_TRUE(userA.pinPending.empty());
  }

  ASSERT_EQ(userA.established.size(), 1u);
  ASSERT_EQ(userB.established.size(), 1u);
  EXPECT_TRUE(LinkRecord(kSideA).authenticated);
  const std::vector<u8> key = Octets(ControllerPair::DerivedLinkKey(AddressA(), AddressB(), pin));
  for (int side : {kSideA, kSideB}) {
    SCOPED_TRACE(side == kSideA ? "side A" : "side B");
    FakeHost& host = pair.Host(side);
    ASSERT_EQ(host.storedKeys.size(), 1u);
    EXPECT_TRUE(SameAddress(host.storedKeys[0].address, pair.AddressOf(1 - side)));
    EXPECT_EQ(host.storedKeys[0].key, key);
    EXPECT_TRUE(host.invalidatedKeys.empty());
  }
  ExpectDataFlows(userA.LastChannel(), userB.LastChannel());

  Close(kSideA, userA.LastChannel());
  ASSERT_EQ(pair.HandleOf(kSideA), kNoHandle);
  std::size_t keyRequests[2];
  for (int side : {kSideA, kSideB}) {
    FakeHost& host = pair.Host(side);
    host.linkKeyAnswer = kHostAnswerNow;
    std::copy(host.storedKeys[0].key.begin(), host.storedKeys[0].key.end(), host.linkKey);
    host.pinRequests.clear();
    keyRequests[side] = host.linkKeyRequests.size();
  }
  ConnectFromA(kPsm, true);
  EXPECT_EQ(userA.established.size(), 2u);
  EXPECT_EQ(userB.established.size(), 2u);
  for (int side : {kSideA, kSideB}) {
    SCOPED_TRACE(side == kSideA ? "side A" : "side B");
    EXPECT_TRUE(pair.Host(side).pinRequests.empty()) << "a PIN was asked although both sides hold the key";
    EXPECT_EQ(pair.Host(side).linkKeyRequests.size(), keyRequests[side] + 1);
    EXPECT_EQ(pair.Host(side).storedKeys.size(), 1u);
  }
  EXPECT_TRUE(LinkRecord(kSideA).authenticated);
}

INSTANTIATE_TEST_SUITE_P(Pairings, L2capPairPinPairing,
                         ::testing::Values(PairingCase{"BothHostsAnswerAtOnce", -1},
                                           PairingCase{"OpenersHostAsksItsUser", kSideA},
                                           PairingCase{"PeersHostAsksItsUser", kSideB}),
                         [](const auto& info) { return std::string(info.param.label); });

struct FailedPairingCase {
  const char* label;
  int pinAnswerB;
  const char* pinB;
};

void PrintTo(const FailedPairingCase& c, std::ostream* os) { *os << c.label; }

class L2capPairFailedPairing : public L2capSecurityPair, public ::testing::WithParamInterface<FailedPairingCase> {};

// The pairing fails: A's channel fails with the authentication reason, A's host is told to
// forget the device's key, no key is handed out, and A takes down the link it made.
TEST_P(L2capPairFailedPairing, ChannelFailsAndTheKeyIsForgotten) {
  const FailedPairingCase c = GetParam();
  AnswerPins("1234", c.pinB);
  pair.b.pinAnswer = c.pinAnswerB;
  ConnectFromA(kPsm, true);

  ASSERT_EQ(userA.noCon.size(), 1u);
  EXPECT_TRUE(SameAddress(userA.noCon[0].address, AddressB()));
  EXPECT_EQ(userA.noCon[0].reason, kReasonAuthenticationFailed);
  EXPECT_TRUE(userA.established.empty());
  ASSERT_EQ(pair.a.invalidatedKeys.size(), 1u);
  EXPECT_TRUE(SameAddress(pair.a.invalidatedKeys[0], AddressB()));
  EXPECT_TRUE(pair.a.storedKeys.empty());
  EXPECT_TRUE(pair.b.storedKeys.empty());
  ExpectToldNothing(userB);
  EXPECT_TRUE(Channels(kSideA).empty());
  EXPECT_TRUE(Channels(kSideB).empty());
  EXPECT_EQ(pair.HandleOf(kSideA), kNoHandle);
  EXPECT_EQ(CommandsSent(kSideA, kOpCreateConnection), 1);
}

INSTANTIATE_TEST_SUITE_P(Pairings, L2capPairFailedPairing,
                         ::testing::Values(FailedPairingCase{"PinsDiffer", kHostAnswerNow, "9999"},
                                           FailedPairingCase{"PeerRefusesThePin", kHostAnswerNo, ""}),
                         [](const auto& info) { return std::string(info.param.label); });

// B's host wants incoming channels authenticated: A is told the answer is pending for
// authentication, B authenticates the link (its host asking its user for the PIN, so B's user
// hears of it), and then the channel opens.
TEST_F(L2capSecurityPair, IncomingSideAuthenticatesBeforeItAnswers) {
  AnswerPins("0000", "0000");
  pair.b.pinAnswer = kHostAnswerPending;
  pair.b.askAuthentication = true;
  ConnectFromA();

  EXPECT_EQ(ConnectionAnswersSent(pair.CountersOf(kSideB)), std::vector<ConnectionAnswer>{kAuthenticationPending});
  EXPECT_EQ(OnlyChannelState(kSideA), ChW4ConnectRsp);
  ASSERT_EQ(OnlyChannelState(kSideB), ChW4Authentication);
  EXPECT_EQ(userB.pinPending, std::vector<u16>{NewestChannel(kSideB)});
  EXPECT_TRUE(userA.pinPending.empty());
  ASSERT_EQ(pair.b.authenticationQuestions.size(), 1u);
  EXPECT_TRUE(SameAddress(pair.b.authenticationQuestions[0].address, AddressA()));
  EXPECT_EQ(pair.b.authenticationQuestions[0].psm, kPsm);
  EXPECT_EQ(CommandsSent(kSideB, kOpAuthenticationRequested), 1);
  EXPECT_EQ(CommandsSent(kSideA, kOpAuthenticationRequested), 0);
  EXPECT_TRUE(userA.established.empty());

  ASSERT_TRUE(pair.b.Enter([&] { return HCI_PIN_Code_Request_Reply(&AddressA(), "0000"); }));
  ASSERT_TRUE(pair.Run());
  EXPECT_EQ(ConnectionAnswersSent(pair.CountersOf(kSideB)),
            (std::vector<ConnectionAnswer>{kAuthenticationPending, kSuccess}));
  ASSERT_EQ(userA.established.size(), 1u);
  ASSERT_EQ(userB.established.size(), 1u);
  EXPECT_TRUE(LinkRecord(kSideB).authenticated);
  EXPECT_EQ(pair.a.storedKeys.size(), 1u);
  EXPECT_EQ(pair.b.storedKeys.size(), 1u);
}

// Service discovery is open to every device: the host is asked neither whether to accept nor
// whether to authenticate, even when it would refuse and authenticate everything else.
TEST_F(L2capSecurityPair, ServiceDiscoveryChannelIsNeitherQuestionedNorAuthenticated) {
  // The stacks' own service discovery holds the PSM from the start: the test users take it over.
  ASSERT_TRUE(pair.a.Enter([&] { return L2UnregisterResponder(kPsmSdp) && userA.Register(kPsmSdp); }));
  ASSERT_TRUE(pair.b.Enter([&] { return L2UnregisterResponder(kPsmSdp) && userB.Register(kPsmSdp); }));
  pair.b.acceptAnswer = kHostAnswerNo;
  pair.b.askAuthentication = true;
  ConnectFromA(kPsmSdp);

  ASSERT_EQ(userA.established.size(), 1u);
  ASSERT_EQ(userB.established.size(), 1u);
  EXPECT_EQ(userB.established[0].psm, kPsmSdp);
  EXPECT_EQ(ConnectionAnswersSent(pair.CountersOf(kSideB)), std::vector<ConnectionAnswer>{kSuccess});
  EXPECT_TRUE(pair.b.acceptQuestions.empty());
  EXPECT_TRUE(pair.b.authenticationQuestions.empty());
  EXPECT_EQ(CommandsSent(kSideB, kOpAuthenticationRequested), 0);

  // The same host refuses any other service.
  ConnectFromA(kPsm);
  ASSERT_EQ(userA.noCon.size(), 1u);
  EXPECT_EQ(userA.noCon[0].reason, kPeerRefusedSecurity);
}

// ---- the exempt devices ----

enum class ExemptList { kNeverSet, kTheOpener, kOtherDevices, kTheOpenerThenCleared };

struct ExemptCase {
  const char* label;
  ExemptList list;
  bool authenticated;
};

void PrintTo(const ExemptCase& c, std::ostream* os) { *os << c.label; }

class L2capPairExempt : public L2capSecurityPair, public ::testing::WithParamInterface<ExemptCase> {};

// B's host wants every incoming channel authenticated. No device is exempt unless the host
// says so; a device on its list is let in without authentication (and the host is not asked),
// every other device is authenticated as before.
TEST_P(L2capPairExempt, OnlyListedDevicesSkipAuthentication) {
  const ExemptCase c = GetParam();
  AnswerPins("2222", "2222");
  pair.b.askAuthentication = true;
  const BD_ADDR opener = AddressA();
  const BD_ADDR others[] = {kStranger, BD_ADDR{{0x42, 0x00, 0x7D, 0x01, 0xAA, 0x00}}};
  pair.b.Enter([&] {
    switch (c.list) {
      case ExemptList::kNeverSet: break;
      case ExemptList::kTheOpener: L2SetAuthenticationExemptDevices(&opener, 1); break;
      case ExemptList::kOtherDevices: L2SetAuthenticationExemptDevices(others, 2); break;
      case ExemptList::kTheOpenerThenCleared:
        L2SetAuthenticationExemptDevices(&opener, 1);
        L2SetAuthenticationExemptDevices(nullptr, 0);
        break;
    }
  });
  ConnectFromA();

  ASSERT_EQ(userA.established.size(), 1u);
  ASSERT_EQ(userB.established.size(), 1u);
  const std::vector<ConnectionAnswer> answers = ConnectionAnswersSent(pair.CountersOf(kSideB));
  ASSERT_FALSE(answers.empty());
  EXPECT_EQ(answers[0], c.authenticated ? kAuthenticationPending : kSuccess);
  EXPECT_EQ(CommandsSent(kSideB, kOpAuthenticationRequested), c.authenticated ? 1 : 0);
  EXPECT_EQ(pair.b.authenticationQuestions.size(), c.authenticated ? 1u : 0u);
  EXPECT_EQ(pair.b.storedKeys.size(), c.authenticated ? 1u : 0u);
}

INSTANTIATE_TEST_SUITE_P(Lists, L2capPairExempt,
                         ::testing::Values(ExemptCase{"NeverSet", ExemptList::kNeverSet, true},
                                           ExemptCase{"TheOpener", ExemptList::kTheOpener, false},
                                           ExemptCase{"OtherDevices", ExemptList::kOtherDevices, true},
                                           ExemptCase{"TheOpenerThenCleared", ExemptList::kTheOpenerThenCleared, true}),
                         [](const auto& info) { return std::string(info.param.label); });

// ---- encryption ----

struct EncryptionCase {
  const char* label;
  bool openerWants;  // else B's host wants it for its own services
  bool answered;     // the encrypting side's controller carries out Set Connection Encryption
};

void PrintTo(const EncryptionCase& c, std::ostream* os) { *os << c.label; }

class L2capPairEncryption : public L2capSecurityPair, public ::testing::WithParamInterface<EncryptionCase> {};

// The side that wants encryption switches it on after authenticating, and only then does the
// channel open; both link records show it. While encryption does not come the channel waits,
// and it fails once a wait runs out.
TEST_P(L2capPairEncryption, ChannelOpensOnlyOnAnEncryptedLink) {
  const EncryptionCase c = GetParam();
  const int encrypting = c.openerWants ? kSideA : kSideB;
  AnswerPins("1234", "1234");
  if (!c.openerWants) {
    pair.b.askAuthentication = true;
    pair.b.wantEncryption = true;
  }
  if (!c.answered) pair.LeaveUnanswered(encrypting, kOpSetConnectionEncryption);
  ConnectFromA(kPsm, c.openerWants, c.openerWants);

  EXPECT_EQ(CommandsSent(encrypting, kOpAuthenticationRequested), 1);
  EXPECT_EQ(CommandsSent(encrypting, kOpSetConnectionEncryption), 1);
  EXPECT_EQ(CommandsSent(1 - encrypting, kOpSetConnectionEncryption), 0);
  if (c.answered) {
    ASSERT_EQ(userA.established.size(), 1u);
    ASSERT_EQ(userB.established.size(), 1u);
    EXPECT_EQ(LinkRecord(kSideA).encryption, 1);
    EXPECT_EQ(LinkRecord(kSideB).encryption, 1);
    const std::vector<ConnectionAnswer> expected =
        c.openerWants ? std::vector<ConnectionAnswer>{kSuccess}
                      : std::vector<ConnectionAnswer>{kAuthenticationPending, kSuccess};
    EXPECT_EQ(ConnectionAnswersSent(pair.CountersOf(kSideB)), expected);
    ExpectDataFlows(userA.LastChannel(), userB.LastChannel());
    return;
  }
  ASSERT_EQ(Channels(encrypting).size(), 1u);
  EXPECT_EQ(Channels(encrypting)[0].state, ChW4Encryption);
  EXPECT_TRUE(userA.established.empty());
  EXPECT_TRUE(userB.established.empty());
  EXPECT_TRUE(LinkRecord(encrypting).authenticated);
  EXPECT_EQ(LinkRecord(kSideA).encryption, 0);

  // The opener's channel waits no longer than its limit: for encryption (when it encrypts)
  // or for the peer's pending answer (when the peer does).
  pair.AdvanceMs(kSecurityWaitSeconds * kMsPerSecond);
  ASSERT_EQ(userA.noCon.size(), 1u);
  EXPECT_EQ(userA.noCon[0].reason, kReasonRequestTimeout);
  EXPECT_TRUE(Channels(kSideA).empty());
  EXPECT_TRUE(Channels(kSideB).empty());
  EXPECT_TRUE(userB.established.empty());
}

INSTANTIATE_TEST_SUITE_P(Encryption, L2capPairEncryption,
                         ::testing::Values(EncryptionCase{"WantedByTheOpener", true, true},
                                           EncryptionCase{"WantedByTheAcceptor", false, true},
                                           EncryptionCase{"OpenerWaitsForIt", true, false},
                                           EncryptionCase{"AcceptorWaitsForIt", false, false}),
                         [](const auto& info) { return std::string(info.param.label); });

// Encryption needs a link key: a channel that asks for encryption alone gets its link
// authenticated first, rather than opening unencrypted.
TEST_F(L2capSecurityPair, EncryptionAskedForAloneAuthenticatesTheLinkFirst) {
  AnswerPins("1234", "1234");
  ConnectFromA(kPsm, false, true);
  EXPECT_EQ(CommandsSent(kSideA, kOpAuthenticationRequested), 1);
  EXPECT_EQ(CommandsSent(kSideA, kOpSetConnectionEncryption), 1);
  ASSERT_EQ(userA.established.size(), 1u);
  ASSERT_EQ(userB.established.size(), 1u);
  EXPECT_EQ(LinkRecord(kSideA).encryption, 1);
  EXPECT_EQ(LinkRecord(kSideB).encryption, 1);
}

// ---- several channels, one authentication ----

struct SharedAuthenticationCase {
  const char* label;
  int authenticating;  // A, whose users want authentication, or B, whose host asks for it
  bool askUser;        // the authenticating side's host asks its user, who answers a while later
  const char* pinB;
  bool succeeds;
};

void PrintTo(const SharedAuthenticationCase& c, std::ostream* os) { *os << c.label; }

class L2capPairSharedAuthentication : public L2capSecurityPair,
                                      public ::testing::WithParamInterface<SharedAuthenticationCase> {};

// Two channels to two services wait for the authentication of the same link: one pairing
// decides for both, however long its user takes for the PIN (within the wait), and the user is
// asked for one PIN.
TEST_P(L2capPairSharedAuthentication, BothChannelsFollowOnePairing) {
  const SharedAuthenticationCase c = GetParam();
  const bool openerAuthenticates = c.authenticating == kSideA;
  ASSERT_TRUE(pair.a.Enter([&] { return userA.Register(kOtherPsm); }));
  ASSERT_TRUE(pair.b.Enter([&] { return userB.Register(kOtherPsm); }));
  AnswerPins("1234", c.pinB);
  pair.b.askAuthentication = !openerAuthenticates;
  if (c.askUser) pair.Host(c.authenticating).pinAnswer = kHostAnswerPending;
  const BD_ADDR to = AddressB();
  pair.a.Enter([&] {
    for (u16 psm : {kPsm, kOtherPsm}) {
      L2CA_ConnectReq(psm, &to, 0, kPageScanRepetitionR1, 0, 0, 1, openerAuthenticates, false, false);
    }
  });
  ASSERT_TRUE(pair.Run());
  if (c.askUser) {
    pair.AdvanceMs(5 * kMsPerSecond);
    EXPECT_TRUE(userA.noCon.empty()) << "a channel failed while the user was typing the PIN";
    EXPECT_EQ(Channels(c.authenticating).size(), 2u);
    const BD_ADDR peer = pair.AddressOf(1 - c.authenticating);
    const std::string pin = c.authenticating == kSideA ? "1234" : c.pinB;
    ASSERT_TRUE(pair.Host(c.authenticating).Enter([&] { return HCI_PIN_Code_Request_Reply(&peer, pin.c_str()); }));
    ASSERT_TRUE(pair.Run());
  }

  EXPECT_EQ(pair.Host(c.authenticating).pinRequests.size(), 1u) << "the user was asked for a PIN more than once";
  EXPECT_EQ(pair.Host(1 - c.authenticating).pinRequests.size(), 1u);
  if (c.succeeds) {
    ASSERT_EQ(userA.established.size(), 2u);
    ASSERT_EQ(userB.established.size(), 2u);
    EXPECT_EQ(userA.established[0].psm, kPsm);
    EXPECT_EQ(userA.established[1].psm, kOtherPsm);
    EXPECT_TRUE(userA.noCon.empty());
    EXPECT_TRUE(pair.Host(c.authenticating).invalidatedKeys.empty());
    return;
  }
  const int reasonA = openerAuthenticates ? kReasonAuthenticationFailed : kPeerRefusedSecurity;
  ASSERT_EQ(userA.noCon.size(), 2u);
  EXPECT_EQ(userA.noCon[0].reason, reasonA);
  EXPECT_EQ(userA.noCon[1].reason, reasonA);
  EXPECT_TRUE(userA.established.empty());
  EXPECT_EQ(userB.disconnected.size(), openerAuthenticates ? 0u : 2u);
  EXPECT_TRUE(userB.established.empty());
  EXPECT_TRUE(Channels(kSideA).empty());
  EXPECT_TRUE(Channels(kSideB).empty());
}

INSTANTIATE_TEST_SUITE_P(
    Pairings, L2capPairSharedAuthentication,
    ::testing::Values(SharedAuthenticationCase{"OpenerSucceeds", kSideA, false, "1234", true},
                      SharedAuthenticationCase{"OpenerSucceedsAfterTheUserTypedThePin", kSideA, true, "1234", true},
                      SharedAuthenticationCase{"OpenerFails", kSideA, false, "9999", false},
                      SharedAuthenticationCase{"AcceptorSucceedsAfterTheUserTypedThePin", kSideB, true, "1234", true},
                      SharedAuthenticationCase{"AcceptorFails", kSideB, false, "9999", false}),
    [](const auto& info) { return std::string(info.param.label); });

// ---- the host's late link key ----

struct LateKeyCase {
  const char* label;
  int result;    // what the host finally replies
  bool pinAsked;
};

void PrintTo(const LateKeyCase& c, std::ostream* os) { *os << c.label; }

class L2capPairLateLinkKey : public L2capSecurityPair, public ::testing::WithParamInterface<LateKeyCase> {};

// A's host looks the key up in the background: the controller's question stays unanswered
// until the host replies. No key found is a negative reply, upon which the controller pairs
// with PINs; a key found is used as it is.
TEST_P(L2capPairLateLinkKey, ControllerWaitsForTheHostsReply) {
  const LateKeyCase c = GetParam();
  const std::string pin = "1234";
  const std::array<u8, 16> key = ControllerPair::DerivedLinkKey(AddressA(), AddressB(), pin);
  AnswerPins(pin, pin);
  pair.a.linkKeyAnswer = kHostAnswerPending;
  pair.b.linkKeyAnswer = kHostAnswerNow;
  std::copy(key.begin(), key.end(), pair.b.linkKey);
  ConnectFromA(kPsm, true);

  EXPECT_EQ(pair.a.linkKeyRequests.size(), 1u);
  EXPECT_EQ(CommandsSent(kSideA, kOpLinkKeyRequestReply), 0);
  EXPECT_EQ(CommandsSent(kSideA, kOpLinkKeyRequestNegReply), 0);
  EXPECT_TRUE(pair.a.pinRequests.empty());
  EXPECT_EQ(OnlyChannelState(kSideA), ChW4Authentication);

  pair.a.Enter([&] { L2ReplyToLinkKeyReq(c.result, &AddressB(), c.result == kHostAnswerNow ? key.data() : nullptr); });
  ASSERT_TRUE(pair.Run());
  EXPECT_EQ(CommandsSent(kSideA, kOpLinkKeyRequestReply), c.pinAsked ? 0 : 1);
  EXPECT_EQ(CommandsSent(kSideA, kOpLinkKeyRequestNegReply), c.pinAsked ? 1 : 0);
  EXPECT_EQ(pair.a.pinRequests.size(), c.pinAsked ? 1u : 0u);
  EXPECT_EQ(pair.b.pinRequests.size(), c.pinAsked ? 1u : 0u);
  EXPECT_EQ(pair.a.storedKeys.size(), c.pinAsked ? 1u : 0u);
  EXPECT_EQ(userA.established.size(), 1u);
  EXPECT_EQ(userB.established.size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Replies, L2capPairLateLinkKey,
                         ::testing::Values(LateKeyCase{"NoKeyFound", kHostAnswerNo, true},
                                           LateKeyCase{"KeyFound", kHostAnswerNow, false}),
                         [](const auto& info) { return std::string(info.param.label); });

// ---- a failing second channel ----

enum class SecondFailure { kHostRefuses, kUserDenies, kPairingFails };

struct SecondChannelCase {
  const char* label;
  SecondFailure failure;
  int reasonB;  // B's removal reason for the second channel
};

void PrintTo(const SecondChannelCase& c, std::ostream* os) { *os << c.label; }

class L2capPairSecondChannel : public L2capSecurityPair, public ::testing::WithParamInterface<SecondChannelCase> {};

// A second channel from the same device fails at B. The first channel, open on the same link,
// is not touched: its users hear nothing, its data still flows, and the link stays up past
// the idle time.
TEST_P(L2capPairSecondChannel, FailureLeavesTheFirstChannelWorking) {
  const SecondChannelCase c = GetParam();
  u16 lcidA = 0, lcidB = 0;
  OpenChannel(&lcidA, &lcidB);
  if (HasFatalFailure()) return;
  switch (c.failure) {
    case SecondFailure::kHostRefuses: pair.b.acceptAnswer = kHostAnswerNo; break;
    case SecondFailure::kUserDenies: pair.b.acceptAnswer = kHostAnswerPending; break;
    case SecondFailure::kPairingFails:
      pair.b.askAuthentication = true;
      AnswerPins("1234", "9999");
      break;
  }
  ConnectFromA();
  if (c.failure == SecondFailure::kUserDenies) Authorize(AddressA(), kPsm, false);

  ASSERT_EQ(userA.noCon.size(), 1u);
  EXPECT_EQ(userA.noCon[0].reason, kPeerRefusedSecurity);
  ASSERT_EQ(userB.disconnected.size(), 1u);
  EXPECT_NE(userB.disconnected[0].lcid, lcidB);
  EXPECT_EQ(userB.disconnected[0].reason, c.reasonB);
  EXPECT_TRUE(userA.disconnected.empty());
  EXPECT_EQ(userA.established.size(), 1u);
  EXPECT_EQ(userB.established.size(), 1u);
  ASSERT_EQ(Channels(kSideA).size(), 1u);
  EXPECT_EQ(Channels(kSideA)[0].state, ChOpen);
  ASSERT_EQ(Channels(kSideB).size(), 1u);
  EXPECT_EQ(Channels(kSideB)[0].state, ChOpen);

  pair.AdvanceMs((kIdleLinkSeconds + 1) * kMsPerSecond);
  EXPECT_NE(pair.HandleOf(kSideA), kNoHandle) << "the link under the first channel went";
  ExpectDataFlows(lcidA, lcidB);
  EXPECT_EQ(userB.disconnected.size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(
    Failures, L2capPairSecondChannel,
    ::testing::Values(SecondChannelCase{"HostRefuses", SecondFailure::kHostRefuses, kReasonRefused},
                      SecondChannelCase{"UserDenies", SecondFailure::kUserDenies, kReasonRefused},
                      SecondChannelCase{"PairingFails", SecondFailure::kPairingFails, kReasonAuthenticationFailed}),
    [](const auto& info) { return std::string(info.param.label); });

}  // namespace
