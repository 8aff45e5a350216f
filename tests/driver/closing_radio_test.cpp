// Closing the last port closes the radio, and before the radio's line is let go the connection
// that port used is ended on the air: the RFCOMM multiplexer's DISC, the L2CAP Disconnection
// Request and HCI Disconnect with reason 0x13, as when a port closes while another keeps the
// radio open. A peer that falls silent once the data link is closed holds none of it up beyond
// the close's bounds. The radio is a socket of the test's own with a remote device behind it
// (peer_radio.h).
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <future>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "driver/serial_driver.h"
#include "platform/nt/io_manager.h"
#include "tests/driver/driver_on_test_radio.h"
#include "tests/driver/driver_store_setup.h"
#include "tests/driver/peer_radio.h"
#include "tests/driver/quick_radio_timings.h"

namespace driver_test {
namespace {

using namespace std::chrono_literals;
using Peer = PeerRadio::Peer;
using Log = std::vector<std::string>;

constexpr auto kBound = 10s;  // keeps a broken driver from hanging a test

// The close's three bounds, short: a silent peer reaches each of them.
driver::RadioTimings ClosingTimings() {
  driver::RadioTimings timings = QuickTimings();
  timings.ownCloses = 300ms;
  timings.channelAnswers = 300ms;
  timings.linksGone = 300ms;
  return timings;
}

class ClosingRadioTest : public DriverOnTestRadioTest {
 protected:
  // A driver whose only port, COM5, is a client port of the radio's remote device.
  void LoadOn(const PeerRadio& radio) {
    MapLowerPort(*store_, 3, radio.Endpoint());
    const BD_ADDR& peer = PeerRadio::kAddress;
    // The port key holds the address most significant octet first.
    WriteSerialPortKey(*store_, 4, 1, std::vector<std::uint8_t>(std::rbegin(peer.octet), std::rend(peer.octet)));
    WriteControlPortKey(*store_);
    MakeDriver(ClosingTimings());
    ASSERT_EQ(serialDriver->DriverEntry(), nt::STATUS_SUCCESS) << Reports();
  }
};

TEST_F(ClosingRadioTest, ClosingTheLastPortEndsChannelAndLinkBeforeTheRadiosLineIsLetGo) {
  const struct {
    const char* name;
    Peer peer;
  } cases[] = {
      {"a peer that answers", Peer::Answering},
      {"a peer that falls silent once its data link is closed", Peer::SilentAfterDataLinkClosed},
  };
  int run = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    serialDriver.reset();
    PeerRadio radio(temp_.Path() / ("radio" + std::to_string(run++)), c.peer);
    ASSERT_TRUE(radio.Listening());
    ASSERT_NO_FATAL_FAILURE(LoadOn(radio));

    nt::IoManager io(names);
    std::shared_ptr<nt::FileObject> port;
    ASSERT_EQ(io.Open("\\\\.\\COM5", port), nt::STATUS_SUCCESS) << Reports();
    ASSERT_TRUE(serialDriver->Host().RadioOpen());
    EXPECT_EQ(radio.Log(), Log{});

    std::future<void> closing = std::async(std::launch::async, [&] { io.Close(*port); });
    ASSERT_EQ(closing.wait_for(kBound), std::future_status::ready) << "the close did not end";
    EXPECT_FALSE(serialDriver->Host().RadioOpen());
    ASSERT_TRUE(nt::PollUntil([&] { return !radio.Log().empty() && radio.Log().back() == "line closed"; }, kBound))
        << "the radio's line was kept";
    EXPECT_EQ(radio.Log(), (Log{"RFCOMM DISC 2", "RFCOMM DISC 0", "L2CAP Disconnection Request",
                                "HCI Disconnect reason 0x13", "line closed"}))
        << Reports();
  }
}

}  // namespace
}  // namespace driver_test
