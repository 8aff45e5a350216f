// Why a port's connection failed or its link was lost, as the driver reports it: the cause in
// words for each reason the layers under the port give, and the report's lines.
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "driver/host/connection_cause.h"
#include "stack/hci/hci_constants.h"
#include "stack/l2cap/l2cap.h"
#include "stack/l2cap/l2cap_channels.h"
#include "stack/rfcomm/rfcomm.h"
#include "tests/driver/config_fixture.h"

namespace driver_test {
namespace {

struct CauseCase {
  int reason;
  const char* words;  // what the cause must say
};

// Every reason a port can be handed, from the layer that gives it.
const CauseCase kCauseCases[] = {
    {driver::kReasonRadioLost, "the radio was lost"},
    // The controller's, passed up as the link fails or ends.
    {kReasonControllerRefused, "the radio refused to page the device"},
    {kStatusPageTimeout, "the device did not answer (page time-out)"},
    {0x05, "authentication failed: the PIN or the link key did not match"},
    {0x06, "the device has no PIN or link key for this computer"},
    {0x08, "the device went out of range or stopped answering"},
    {0x09, "the radio has no room for another connection"},
    {kStatusRejectedLimitedResources, "the device refused the connection: it has no resources"},
    {0x0E, "the device refused the connection for security reasons"},
    {0x0F, "it does not accept this computer"},
    {0x10, "did not accept the connection in time"},
    {kStatusUserEndedConnection, "the device closed the connection"},
    {kStatusEndedLowResources, "it ran low on resources"},
    {0x15, "it is powering off"},
    {0x16, "this computer closed the connection"},
    {0x18, "the device does not allow pairing"},
    {kStatusLmpResponseTimeout, "the device stopped answering (LMP response time-out)"},
    // L2CAP's.
    {kReasonEncryptionFailed, "the link could not be encrypted"},
    {kReasonAuthenticationFailed, "authentication failed: no PIN was given, or it was wrong"},
    {kReasonControllerReset, "the radio was reset"},
    {kReasonRequestTimeout, "the device did not answer an L2CAP request in time"},
    {kReasonPeerRefusedBase + kConnectRefusedPsm, "the device has no service on that PSM"},
    {kReasonPeerRefusedBase + kConnectRefusedSecurity, "nothing listens there for this service"},
    {kReasonPeerRefusedBase + kConnectRefusedNoResources, "it has no resources for another"},
    {kReasonPeerRefusedBase + 0x7, "the device refused the L2CAP channel (result 0x7)"},
    // RFCOMM's own.
    {kRfReasonRefused, "nobody listens on that server channel"},
    {kRfReasonNeverStarted, "the RFCOMM session with the device ended before the channel was opened"},
    // Anything else is given by its number.
    {0x3F, "reason 0x3F from the stack"},
    {0x20000, "reason 0x20000 from the stack"},
};

TEST(ConnectionCauseTest, EveryReasonHasItsOwnCause) {
  std::map<std::string, int> reasonOfCause;
  for (const CauseCase& c : kCauseCases) {
    const std::string cause = driver::ConnectionCause(c.reason);
    EXPECT_NE(cause.find(c.words), std::string::npos) << "reason " << c.reason << ": " << cause;
    const auto [earlier, added] = reasonOfCause.emplace(cause, c.reason);
    EXPECT_TRUE(added) << "reasons " << earlier->second << " and " << c.reason << " read alike: " << cause;
  }
}

using ConnectionReportTest = ConfigTest;

// The driver's lines: the failed connection starts with what it was, then why; a lost link the
// same; a port aimed at its own radio says which port and which address.
TEST_F(ConnectionReportTest, TheReportSaysWhatFailedAndWhy) {
  const BD_ADDR address{{0x42, 0x00, 0x09, 0x01, 0xAA, 0x00}};
  driver_->ConnectionEvent(driver::kMessageConnectionFailed, address, kStatusPageTimeout);
  driver_->ConnectionEvent(driver::kMessageSerialLinkLost, address, driver::kReasonRadioLost);
  driver_->OwnAddressRefused("COM5", address);
  ASSERT_EQ(reports_.size(), 3u) << AllReports();
  EXPECT_EQ(reports_[0], "a connection to 00-AA-01-09-00-42 failed: " + driver::ConnectionCause(kStatusPageTimeout));
  EXPECT_EQ(reports_[1], "the link to 00-AA-01-09-00-42 was lost: " + driver::ConnectionCause(driver::kReasonRadioLost));
  EXPECT_EQ(reports_[2].rfind("COM5's remote address 00-AA-01-09-00-42 is this radio's own address; the port cannot "
                              "connect to itself",
                              0),
            0u)
      << reports_[2];
}

}  // namespace
}  // namespace driver_test
