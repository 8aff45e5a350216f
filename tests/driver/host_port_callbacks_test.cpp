// The virtual COMM layer's per-port callbacks: each reaches the one port device whose identity
// it names, and nothing when there is none.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "stack/rfcomm/rfcomm.h"
#include "tests/driver/host_fixture.h"

namespace driver_test {
namespace {

using Events = std::vector<std::string>;

constexpr u8 kIdentity = 7;
// Must differ from the identities of all three ports below: 5, 7 and 135.
constexpr u8 kNoSuchPort = 9;

// Puts the addressed port between two others, so a lookup that simply took the first or the last
// port would show up as an event on the wrong one.
class PortCallbacksTest : public DriverHostTest {
 protected:
  void SetUp() override {
    DriverHostTest::SetUp();
    if (HasFatalFailure()) return;
    // The directory holds bare pointers to this fixture's members; the base TearDown empties the
    // list before they are destroyed.
    ports.ports = {&first, &addressed, &last};
  }
  FakePort first{5};
  FakePort addressed{kIdentity};
  FakePort last{135};  // a parallel port
};

// One callback and the trace it leaves. The identity is a parameter so that the same call can be
// made for a port that exists and for one that doesn't.
struct CallbackCase {
  const char* name;
  std::function<void(TestDriverHost&, u8 identity)> call;
  const char* event;  // what the port is handed
};

void PrintTo(const CallbackCase& c, std::ostream* out) { *out << c.name; }

// The events are spelled as FakePort records them, with arguments in decimal: 0x8D becomes 141.
// For received data it records only the first octet, so 0x42, 0x43 gives 66.
const CallbackCase kCallbacks[] = {
    {"SetMSC", [](TestDriverHost& h, u8 id) { h.HsSetMSC(id, 0x8D, 0); }, "ModemStatusChanged 141"},
    {"GetLineStatus", [](TestDriverHost& h, u8 id) { h.HsGetLineStatus(id); }, "GetBtModemControl"},
    {"SetRLS", [](TestDriverHost& h, u8 id) { h.HsSetRLS(id, 0x05); }, "SetRLS 5"},
    {"GetRPS",
     [](TestDriverHost& h, u8 id) {
       TRPS settings{};
       h.HsGetRPS(id, &settings);
     },
     "GetRPS"},
    {"ConCompleted", [](TestDriverHost& h, u8 id) { h.HsConCompleted(id); }, "ConCompleted"},
    {"ConFailed", [](TestDriverHost& h, u8 id) { h.HsConFailed(id, 19); }, "ConFailed 19"},
    {"Disconnection", [](TestDriverHost& h, u8 id) { h.HsDisconnection(id, 22, &kRemote); }, "Disconnection 22"},
    {"WriteDone", [](TestDriverHost& h, u8 id) { h.HsWriteDone(id); }, "BtWriteCompleted"},
    {"RFCOMMCommandAcknowledged", [](TestDriverHost& h, u8 id) { h.HsRFCOMMCommandAcknowledged(id, 0x20); },
     "BtRFCOMMCommandAcknowledged"},
    {"ReadAvailable",
     [](TestDriverHost& h, u8 id) {
       const u8 data[] = {0x42, 0x43};
       h.HsReadAvailable(id, data, sizeof data);
     },
     "BtReadAvailable 66"},
};

class EachPortCallback : public PortCallbacksTest, public ::testing::WithParamInterface<CallbackCase> {};

TEST_P(EachPortCallback, ReachesOnlyThePortWithThatIdentity) {
  const CallbackCase& c = GetParam();
  Inside([&] { c.call(*host, kIdentity); });
  // Comparing the whole list also catches a callback delivered twice.
  EXPECT_EQ(addressed.events, Events{c.event});
  EXPECT_TRUE(first.events.empty());
  EXPECT_TRUE(last.events.empty());

  // Without this the event from the first call would fail the check below.
  addressed.events.clear();
  Inside([&] { c.call(*host, kNoSuchPort); });
  EXPECT_TRUE(first.events.empty() && addressed.events.empty() && last.events.empty());
}

// The case name becomes part of the test's name, so it must be unique and free of spaces.
INSTANTIATE_TEST_SUITE_P(Callbacks, EachPortCallback, ::testing::ValuesIn(kCallbacks),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(PortCallbacksTest, LineStatusIsThePortsModemControl) {
  // Two different values, so an answer taken from the wrong port can't pass; with no matching port
  // the answer is 0.
  addressed.modemControl = 0x5A;
  first.modemControl = 0x11;
  EXPECT_EQ(Inside([&] { return host->HsGetLineStatus(kIdentity); }), 0x5A);
  EXPECT_EQ(Inside([&] { return host->HsGetLineStatus(kNoSuchPort); }), 0);
}

TEST_F(PortCallbacksTest, PeersPortSettingsAreNotApplied) {
  TRPS requested{};
  TRPS reply{};
  Inside([&] { host->HsSetRPN(kIdentity, &requested, &reply); });
  EXPECT_TRUE(first.events.empty() && addressed.events.empty() && last.events.empty());
}

// The three refusals differ in cause: not started with the port open, started with the port
// closed, and an identity that no port has. Events pile up in the fake, so one check after them
// covers all three.
TEST_F(PortCallbacksTest, ReceivedDataIsTakenOnlyOnceStartedAndByAnOpenPort) {
  const u8 data[] = {0x42};
  const auto deliver = [&](u8 identity) {
    return Inside([&] { return host->HsReadAvailable(identity, data, sizeof data); });
  };
  ports.started = false;
  EXPECT_FALSE(deliver(kIdentity)) << "before start-up created the ports";
  ports.started = true;
  addressed.open = false;
  EXPECT_FALSE(deliver(kIdentity)) << "port not open";
  EXPECT_FALSE(deliver(kNoSuchPort));
  EXPECT_TRUE(addressed.events.empty());
  addressed.open = true;
  // Same port and data as in the refused calls; only the started and open flags have changed.
  EXPECT_TRUE(deliver(kIdentity));
  EXPECT_EQ(addressed.events, Events{"BtReadAvailable 66"});
}

}  // namespace
}  // namespace driver_test
