// The radio's start-up deadline and a radio lost while it runs, against a radio on a socket of
// the test's own (socket_radio.h) with short waits: a controller that stays silent, answers
// with octets that are no HCI packets, answers Reset only or hangs up does not open the radio,
// and says what did not answer; a running controller that falls silent or hangs up closes the
// radio, and the ports hear that it was lost (but not when it closes normally). The driver
// does not load on such a radio, and a port open that reopens it fails.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <iterator>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "driver/serial_driver.h"
#include "platform/nt/io_manager.h"
#include "platform/nt/lower_port_map.h"
#include "platform/nt/notifier.h"
#include "platform/nt/object_name_space.h"
#include "stack/core/host_interface.h"
#include "stack/hci/hci_constants.h"
#include "stack/hci/hci_events.h"
#include "tests/driver/driver_on_test_radio.h"
#include "tests/driver/driver_store_setup.h"
#include "tests/driver/host_fixture.h"
#include "tests/driver/quick_radio_timings.h"
#include "tests/driver/socket_radio.h"

namespace driver_test {
namespace {

using namespace std::chrono_literals;
using Behaviour = SocketRadio::Behaviour;
using Events = std::vector<std::string>;

constexpr auto kBound = 10s;  // keeps a broken host from hanging a test

bool HasAll(const std::string& text, const std::vector<std::string>& words) {
  for (const std::string& word : words) {
    if (text.find(word) == std::string::npos) return false;
  }
  return true;
}

// ---- the host services ----

class RadioStartupTest : public DriverHostTest {
 protected:
  void SetUp() override {
    DriverHostTest::SetUp();
    if (HasFatalFailure()) return;
    radio = std::make_unique<SocketRadio>(temp_.Path() / "radio", Behaviour::Answering);
    ASSERT_TRUE(radio->Listening());
    ASSERT_EQ(nt::MapLowerPort(*store_, 3, radio->Endpoint()), registry::Status::Success);
    host->SetRadioTimings(QuickTimings());
    host->SetReport([this](const std::string& line) { reports.Record([&] { lines.push_back(line); }); });
    host->onStackError = [this](int code) { reports.Record([&] { stackErrors.push_back(code); }); };
    ports.ports = {&first, &second};
  }
  void TearDown() override {
    host->CloseRadio();
    DriverHostTest::TearDown();
  }

  std::string Reports() {
    return reports.Read([&] {
      std::string all;
      for (const std::string& line : lines) all += line + "\n";
      return all;
    });
  }
  std::vector<int> StackErrors() {
    return reports.Read([&] { return stackErrors; });
  }
  Events EventsOf(FakePort& port) {
    return Inside([&] { return port.events; });
  }
  // Sends the controller a command the driver sends while it runs.
  void SendACommand() { host->SetLocalName("Quenby", 7); }
  // The opcodes the radio received from the `from`-th on.
  std::vector<u16> OpcodesSince(std::size_t from) {
    const std::vector<u16> all = radio->Opcodes();
    return from < all.size() ? std::vector<u16>(all.begin() + static_cast<std::ptrdiff_t>(from), all.end())
                             : std::vector<u16>{};
  }

  std::unique_ptr<SocketRadio> radio;
  FakePort first{5};
  FakePort second{6};
  nt::Notifier reports;
  std::vector<std::string> lines;
  std::vector<int> stackErrors;
};

struct NotUpCase {
  const char* name;
  Behaviour behaviour;
  std::vector<std::string> words;  // in the reason, besides the endpoint
};

TEST_F(RadioStartupTest, AControllerThatDoesNotComeUpLeavesTheRadioClosedAndSaysWhatDidNotAnswer) {
  const NotUpCase cases[] = {
      {"silent", Behaviour::Silent, {"did not answer Reset within 500 ms", "nothing came back"}},
      {"garbage", Behaviour::Garbage, {"did not answer Reset within 500 ms", "octets, none of them an HCI packet"}},
      {"reset only", Behaviour::ResetOnly, {"answered Reset but did not report its address within 500 ms"}},
      {"hangs up", Behaviour::HangUp, {"could not start: a ", " on its line failed"}},
  };
  for (const NotUpCase& c : cases) {
    SCOPED_TRACE(c.name);
    radio->SetBehaviour(c.behaviour);
    std::string reason;
    EXPECT_EQ(host->OpenRadio(&reason), nt::STATUS_UNSUCCESSFUL);
    EXPECT_TRUE(HasAll(reason, c.words)) << reason;
    EXPECT_NE(reason.find("the controller on " + radio->Endpoint()), std::string::npos) << reason;
    EXPECT_FALSE(host->RadioOpen());
    EXPECT_FALSE(host->Started()) << "the stack still runs";
    EXPECT_TRUE(nt::PollUntil([&] { return radio->OpenConnections() == 0; }, kBound)) << "the port was kept open";
  }
  // Nothing of those attempts stands in the way of a controller that answers.
  radio->SetBehaviour(Behaviour::Answering);
  std::string reason;
  ASSERT_EQ(host->OpenRadio(&reason), nt::STATUS_SUCCESS) << reason;
  BD_ADDR local = InvalidBD_ADDR;
  EXPECT_TRUE(Inside([&] { return HcGetLocalBD_ADDR(&local); }));
  EXPECT_TRUE(Reports().empty()) << Reports();
}

// A running radio that falls silent (a command and the Read BD_ADDR sent after it go unanswered)
// or whose line fails is closed as lost: every port hears it, after its service record was
// invalidated, and the report says why.
TEST_F(RadioStartupTest, ARunningRadioThatFallsSilentOrHangsUpIsLostAndThePortsHearIt) {
  struct Case {
    const char* name;
    Behaviour behaviour;
    std::string reported;
  };
  const Case cases[] = {
      {"falls silent", Behaviour::Silent, "the controller on " + radio->Endpoint() + " stopped answering"},
      {"hangs up", Behaviour::HangUp, "on the radio's line " + radio->Endpoint() + " failed"},
  };
  host->SetSecondLength(50ms);  // a command counts as unanswered after 250 ms
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    radio->SetBehaviour(Behaviour::Answering);
    Inside([&] { first.events.clear(), second.events.clear(); });
    std::string reason;
    ASSERT_EQ(host->OpenRadio(&reason), nt::STATUS_SUCCESS) << reason;
    const std::size_t before = radio->Opcodes().size();

    radio->SetBehaviour(c.behaviour);
    SendACommand();
    ASSERT_TRUE(nt::PollUntil([&] { return !host->RadioOpen(); }, kBound)) << Reports();
    EXPECT_NE(Reports().find(c.reported), std::string::npos) << Reports();
    EXPECT_EQ(EventsOf(first), (Events{"InvalidateSDPRecords", "RadioLost"}));
    EXPECT_EQ(EventsOf(second), (Events{"InvalidateSDPRecords", "RadioLost"}));
    EXPECT_FALSE(host->Started());
    if (c.behaviour == Behaviour::Silent) {
      // The start-up's last commands may still be on their way to the radio when the open has
      // returned: what counts is what follows the command left unanswered.
      // (The start-up sends a local name too: the test's is the last.)
      const std::vector<u16> since = OpcodesSince(before);
      const auto unanswered = std::find(since.rbegin(), since.rend(), kOpChangeLocalName);
      ASSERT_NE(unanswered, since.rend()) << "the command was not sent";
      EXPECT_EQ(std::vector<u16>(std::prev(unanswered.base()), since.end()),
                (std::vector<u16>{kOpChangeLocalName, kOpReadBdAddr}))
          << "the silence was not probed with a Read BD_ADDR";
    }
  }
}

// One command left unanswered is no lost radio: the Read BD_ADDR that follows it is answered.
// Nor are two, when the controller spoke in between.
TEST_F(RadioStartupTest, AnUnansweredCommandWhoseProbeIsAnsweredIsNoLostRadio) {
  host->SetSecondLength(50ms);
  std::string reason;
  ASSERT_EQ(host->OpenRadio(&reason), nt::STATUS_SUCCESS) << reason;
  const std::size_t before = radio->Opcodes().size();

  for (std::size_t round = 1; round <= 2; ++round) {
    SCOPED_TRACE(round);
    radio->SetBehaviour(Behaviour::IgnoreOne);
    SendACommand();
    ASSERT_TRUE(nt::PollUntil([&] { return OpcodesSince(before).size() == 2 * round; }, kBound));
    EXPECT_EQ(OpcodesSince(before).back(), kOpReadBdAddr) << "the unanswered command was not probed";
  }
  // Long enough for two more answer time-outs, had a probe gone unanswered.
  std::this_thread::sleep_for(600ms);
  EXPECT_TRUE(host->RadioOpen()) << Reports();
  EXPECT_EQ(StackErrors(), (std::vector<int>{kStackErrorCommandTimeout, kStackErrorCommandTimeout}));
  EXPECT_EQ(EventsOf(first), Events{});
}

TEST_F(RadioStartupTest, ARadioClosedNormallyIsNotLost) {
  std::string reason;
  ASSERT_EQ(host->OpenRadio(&reason), nt::STATUS_SUCCESS) << reason;
  host->CloseRadio();
  EXPECT_EQ(EventsOf(first), Events{"InvalidateSDPRecords"});
  EXPECT_EQ(EventsOf(second), Events{"InvalidateSDPRecords"});
  EXPECT_TRUE(Reports().empty()) << Reports();
}

// ---- the driver ----

// A driver whose radio is the test's socket: a server port COM5 and the control port.
class DriverRadioTest : public DriverOnTestRadioTest {
 protected:
  void SetUp() override {
    DriverOnTestRadioTest::SetUp();
    if (HasFatalFailure()) return;
    radio = std::make_unique<SocketRadio>(temp_.Path() / "radio", Behaviour::Answering);
    ASSERT_TRUE(radio->Listening());
    MapLowerPort(*store_, 3, radio->Endpoint());
    WriteSerialPortKey(*store_, 4, 1);
    WriteControlPortKey(*store_);
    MakeDriver(QuickTimings());
  }
  bool Reported(const std::vector<std::string>& words) {
    return reports.Read([&] {
      for (const std::string& line : lines) {
        if (HasAll(line, words)) return true;
      }
      return false;
    });
  }

  std::unique_ptr<SocketRadio> radio;
};

TEST_F(DriverRadioTest, OnASilentRadioTheDriverDoesNotLoad) {
  radio->SetBehaviour(Behaviour::Silent);
  EXPECT_EQ(serialDriver->DriverEntry(), nt::STATUS_DEVICE_NOT_CONNECTED);
  EXPECT_TRUE(Reported({"the controller on " + radio->Endpoint(), "did not answer Reset within 500 ms",
                        "the driver does not load"}))
      << Reports();
  EXPECT_FALSE(serialDriver->Loaded());
  EXPECT_TRUE(serialDriver->Devices().empty());
}

// The radio closed with the last port; the port open that reopens it finds the controller
// silent and fails with STATUS_UNSUCCESSFUL, saying why.
TEST_F(DriverRadioTest, APortOpenThatReopensASilentRadioFails) {
  ASSERT_EQ(serialDriver->DriverEntry(), nt::STATUS_SUCCESS) << Reports();
  serialDriver->OnDeviceClose();
  ASSERT_FALSE(serialDriver->Host().RadioOpen());

  radio->SetBehaviour(Behaviour::Silent);
  nt::IoManager io(names);
  std::shared_ptr<nt::FileObject> port;
  EXPECT_EQ(io.Open("\\\\.\\COM5", port), nt::STATUS_UNSUCCESSFUL);
  EXPECT_TRUE(Reported({"the controller on " + radio->Endpoint(), "did not answer Reset within 500 ms",
                        "the port's open fails"}))
      << Reports();
  EXPECT_FALSE(serialDriver->Host().RadioOpen());
  EXPECT_EQ(serialDriver->NumOpenComs(), 0);

  // A controller that answers again lets the next open through.
  radio->SetBehaviour(Behaviour::Answering);
  ASSERT_EQ(io.Open("\\\\.\\COM5", port), nt::STATUS_SUCCESS) << Reports();
  io.Close(*port);
}

}  // namespace
}  // namespace driver_test
