// The stack's security questions: which PIN to pair with, whether to accept a connection, and
// whether to authenticate and encrypt.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "stack/hci/acl_links.h"
#include "tests/driver/host_fixture.h"

namespace driver_test {
namespace {

// Who a condition of a case concerns: no one, the address the PIN is asked for, or another one.
enum class To { Nobody, Asked, Other };

// Each case states what differs from a remote device asking while the local address is known, a
// server PIN is set, and nothing else is going on.
struct PinCase {
  const char* name;
  int answer;
  const char* serverPin = "1234";  // "" for none
  bool askedIsLocal = false;       // the PIN is asked for the local address (else for kRemote)
  bool localKnown = true;
  To testConnection = To::Nobody;
  bool testConnectionActive = true;
  To link = To::Nobody;  // an ACL link record
  bool linkInitiatedHere = true;
  To connectingPort = To::Nobody;
};

void PrintTo(const PinCase& c, std::ostream* out) { *out << c.name; }

const PinCase kPinCases[] = {
    // The local address with a server PIN wins over every rule that would ask the user.
    {.name = "LocalAddressWithServerPin", .answer = kHostAnswerNow, .askedIsLocal = true,
     .testConnection = To::Asked, .link = To::Asked, .connectingPort = To::Asked},
    {.name = "LocalAddressWithoutServerPinFallsThrough", .answer = kHostAnswerPending, .serverPin = "",
     .askedIsLocal = true, .testConnection = To::Asked},
    {.name = "UnknownLocalAddressMatchesNothing", .answer = kHostAnswerPending, .askedIsLocal = true,
     .localKnown = false, .testConnection = To::Asked},
    {.name = "TestConnectionAsksDespiteServerPin", .answer = kHostAnswerPending, .testConnection = To::Asked},
    {.name = "TestConnectionToAnotherDevice", .answer = kHostAnswerNow, .testConnection = To::Other},
    {.name = "TestConnectionEnded", .answer = kHostAnswerNow, .testConnection = To::Asked,
     .testConnectionActive = false},
    {.name = "LinkStartedHereAsksDespiteServerPin", .answer = kHostAnswerPending, .link = To::Asked},
    {.name = "LinkStartedByTheRemoteGetsServerPin", .answer = kHostAnswerNow, .link = To::Asked,
     .linkInitiatedHere = false},
    {.name = "LinkStartedHereToAnotherDevice", .answer = kHostAnswerNow, .link = To::Other},
    {.name = "PortConnectingAsksDespiteServerPin", .answer = kHostAnswerPending, .connectingPort = To::Asked},
    {.name = "PortConnectingToAnotherDevice", .answer = kHostAnswerNow, .connectingPort = To::Other},
    {.name = "RemoteGetsServerPin", .answer = kHostAnswerNow},
    {.name = "NoServerPinNoPin", .answer = kHostAnswerNo, .serverPin = ""},
};

class PinRulesTest : public DriverHostTest, public ::testing::WithParamInterface<PinCase> {};

TEST_P(PinRulesTest, FirstMatchingRuleAnswers) {
  const PinCase& c = GetParam();
  // With the local address unknown the stack reports the "no address" value; asking for that
  // very value must still not count as asking for the local address.
  const BD_ADDR asked = c.askedIsLocal ? (c.localKnown ? kLocal : InvalidBD_ADDR) : kRemote;
  const auto target = [&](To to) { return to == To::Asked ? asked : kOther; };
  ASSERT_EQ(host->SetServerPIN(c.serverPin, std::strlen(c.serverPin) + 1), nt::STATUS_SUCCESS);
  if (c.localKnown) SetLocalAddress(kLocal);
  if (c.testConnection != To::Nobody) host->SetTestConnection(target(c.testConnection), c.testConnectionActive);
  if (c.link != To::Nobody) {
    const BD_ADDR linked = target(c.link);
    ASSERT_TRUE(Inside([&] { return AddConDevice(&linked, c.linkInitiatedHere, false, 0); }));
  }
  FakePort port(3);
  if (c.connectingPort != To::Nobody) {
    port.connecting = true;
    port.connectingTo = target(c.connectingPort);
  }
  ports.ports = {&port};

  char pin[20];
  std::memset(pin, 'X', sizeof pin);
  EXPECT_EQ(Inside([&] { return host->HsProvidePIN(&asked, pin); }), c.answer);
  if (c.answer == kHostAnswerPending) {
    EXPECT_EQ(monitor.questions, (std::vector<FakeMonitor::Question>{{"PIN", asked, 0}}));
  } else {
    EXPECT_TRUE(monitor.questions.empty());
  }
  if (c.answer == kHostAnswerNow) {
    EXPECT_STREQ(pin, c.serverPin);
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, PinRulesTest, ::testing::ValuesIn(kPinCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(DriverHostTest, ServerPinHandedToTheStackIsAtMostSixteenCharacters) {
  host->LoadServerPIN("12345678901234567890");
  char pin[20];
  std::memset(pin, 'X', sizeof pin);
  ASSERT_EQ(Inside([&] { return host->HsProvidePIN(&kRemote, pin); }), kHostAnswerNow);
  EXPECT_STREQ(pin, "1234567890123456");
}

struct AcceptCase {
  const char* name;
  u16 servedPsm;  // by the second of two ports; 0: by neither
  std::uint32_t securityMode;
  int answer;
};

void PrintTo(const AcceptCase& c, std::ostream* out) { *out << c.name; }

constexpr u16 kPsm = 0x0003;

const AcceptCase kAcceptCases[] = {
    {"NoPortServesThePsm", 0, 0, kHostAnswerNo},
    {"NoPortServesThePsmWithAuthorization", 0, driver::kSecurityAuthorize, kHostAnswerNo},
    {"OpenServerPort", kPsm, driver::kSecurityAuthenticate | driver::kSecurityEncryptServerPorts, kHostAnswerNow},
    {"OpenServerPortWithAuthorization", kPsm, driver::kSecurityAuthorize, kHostAnswerPending},
};

class AcceptConTest : public DriverHostTest, public ::testing::WithParamInterface<AcceptCase> {};

TEST_P(AcceptConTest, AnswerFollowsTheServerPortsAndTheSecurityMode) {
  const AcceptCase& c = GetParam();
  FakePort otherService(1), service(2);
  otherService.servesPsm = 0x1001;
  service.servesPsm = c.servedPsm;
  ports.ports = {&otherService, &service};
  host->SetSecurityModeWord(c.securityMode);
  EXPECT_EQ(Inside([&] { return host->HsAcceptCon(&kRemote, kPsm); }), c.answer);
  if (c.answer == kHostAnswerPending) {
    EXPECT_EQ(monitor.questions, (std::vector<FakeMonitor::Question>{{"authorization", kRemote, kPsm}}));
  } else {
    EXPECT_TRUE(monitor.questions.empty());
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, AcceptConTest, ::testing::ValuesIn(kAcceptCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(DriverHostTest, AuthenticationAndEncryptionFollowTheirSecurityModeBits) {
  for (std::uint32_t mode = 0; mode < 8; ++mode) {
    host->SetSecurityModeWord(mode);
    Inside([&] {
      EXPECT_EQ(host->HsAskAuthenticateLink(&kRemote, kPsm), (mode & 1) != 0) << mode;
      EXPECT_EQ(host->HsWantEncryptionForServerPorts(&kRemote, kPsm), (mode & 2) != 0) << mode;
    });
  }
}

}  // namespace
}  // namespace driver_test
