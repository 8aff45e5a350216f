// The write path of a serial port: pieces handed to the stack as it takes them, the stack's
// refusals, the write total time-out, writes on ports that are not connected, and the CTS
// handshake holding writes.
#include <gtest/gtest.h>

#include <optional>

#include "driver/ports/serial_device.h"
#include "stack/vcomm/vcomm.h"
#include "tests/driver/port_fixture.h"

namespace driver_test {
namespace {

class PortWriteTest : public PortTest {
 protected:
  driver::BTCOMDev& OpenClientPort(const std::map<std::string, Bytes>& values = {}) {
    driver::BTCOMDev& port = MakePort(true, values);
    OpenClient(port);
    return port;
  }
  std::uint32_t TransmittedCount(driver::BTCOMDev& port) {
    auto stats = Control(port, nt::IOCTL_SERIAL_GET_STATS, {}, 24);
    return stats->U32At(4);
  }
};

Bytes Pattern(std::size_t length) {
  Bytes data(length);
  for (std::size_t i = 0; i < length; ++i) data[i] = static_cast<std::uint8_t>(i % 251);
  return data;
}

TEST_F(PortWriteTest, LargeWriteGoesInPiecesEachAfterThePreviousIsSent) {
  driver::BTCOMDev& port = OpenClientPort();
  const Bytes data = Pattern(100000);
  auto write = MakeWrite(data);
  Send(port, *write);
  EXPECT_EQ(stack.Pieces(), (std::vector<std::size_t>{65535}));
  WriteDone(port);
  EXPECT_EQ(stack.Pieces(), (std::vector<std::size_t>{65535, 34465}));
  ASSERT_FALSE(write->Done()) << "completed before the last piece was sent";
  WriteDone(port);
  ASSERT_TRUE(write->Done());
  EXPECT_EQ(write->Status(), nt::STATUS_SUCCESS);
  EXPECT_EQ(write->Information(), 100000u);
  EXPECT_EQ(stack.Written(), data);
  EXPECT_EQ(TransmittedCount(port), 100000u);
}

class PortWriteBusyTest : public PortWriteTest, public ::testing::WithParamInterface<int> {};

// The stack cannot take data now: the write is tried again when the stack reports a send done.
TEST_P(PortWriteBusyTest, IsTriedAgainAtTheNextCompletedSend) {
  driver::BTCOMDev& port = OpenClientPort();
  stack.QueueWriteAnswer({0, GetParam()});
  auto write = MakeWrite({1, 2, 3});
  Send(port, *write);
  EXPECT_TRUE(stack.Pieces().empty());
  ASSERT_FALSE(write->Done());
  WriteDone(port);
  EXPECT_EQ(stack.Pieces(), (std::vector<std::size_t>{3}));
  WriteDone(port);
  ASSERT_TRUE(write->Done());
  EXPECT_EQ(write->Status(), nt::STATUS_SUCCESS);
  EXPECT_EQ(write->Information(), 3u);
}

INSTANTIATE_TEST_SUITE_P(Busy, PortWriteBusyTest, ::testing::Values(kHtErrorWriteBusy, kHtErrorSuspended));

class PortWriteRefusedTest : public PortWriteTest, public ::testing::WithParamInterface<int> {};

// The link is gone, or the channel below refuses its frames: no completed send will come to try
// again, so the write ends as not connected with the octets that went.
TEST_P(PortWriteRefusedTest, FailsTheWriteWithTheOctetsSent) {
  driver::BTCOMDev& port = OpenClientPort();
  stack.QueueWriteAnswer({4, 0});
  stack.QueueWriteAnswer({0, GetParam()});
  auto write = MakeWrite(Pattern(10));
  Send(port, *write);
  WriteDone(port);
  ASSERT_TRUE(write->Done());
  EXPECT_EQ(write->Status(), nt::STATUS_DEVICE_NOT_CONNECTED);
  EXPECT_EQ(write->Information(), 4u);
}

INSTANTIATE_TEST_SUITE_P(Refusals, PortWriteRefusedTest, ::testing::Values(kHtErrorNotConnected, kHtErrorChannelRefused));

// How a link can go while a write is under way.
enum class LinkEnd { kLost, kRemoteClosed, kRadioLost };

struct CutOffCase {
  const char* name;
  LinkEnd end;
};

class PortWriteCutOffTest : public PortWriteTest, public ::testing::WithParamInterface<CutOffCase> {};

// The link goes with one frame reported sent and the next one taken but never reported: that one
// is lost with the link, so the write ends with success and the first frame's octets only, and
// the application knows what to send again.
TEST_P(PortWriteCutOffTest, CountsOnlyTheOctetsReportedSent) {
  driver::BTCOMDev& port = OpenClientPort();
  stack.Script([&] { stack.writeTakesAtMost = 4; });
  auto write = MakeWrite(Pattern(10));
  Send(port, *write);
  WriteDone(port);
  ASSERT_EQ(stack.Pieces(), (std::vector<std::size_t>{4, 4}));
  ASSERT_FALSE(write->Done());
  switch (GetParam().end) {
    case LinkEnd::kLost: Inside([&] { port.Disconnection(kLinkLost, nullptr); }); break;
    case LinkEnd::kRemoteClosed: Inside([&] { port.Disconnection(kRemoteClosed, nullptr); }); break;
    case LinkEnd::kRadioLost:
      Inside([&] { port.RadioLost(); });
      Inside([&] { port.Disconnection(kLinkLost, nullptr); });
      break;
  }
  Settle();
  ASSERT_TRUE(write->Done());
  EXPECT_EQ(write->Status(), nt::STATUS_SUCCESS);
  EXPECT_EQ(write->Information(), 4u) << "octets of a frame never reported sent were counted";
  Send(port, *Make(nt::IRP_MJ_CLEANUP));
}

INSTANTIATE_TEST_SUITE_P(Ends, PortWriteCutOffTest,
                         ::testing::Values(CutOffCase{"LinkLost", LinkEnd::kLost},
                                           CutOffCase{"RemoteClosed", LinkEnd::kRemoteClosed},
                                           CutOffCase{"RadioLost", LinkEnd::kRadioLost}),
                         [](const auto& info) { return std::string(info.param.name); });

struct WriteTimeoutCase {
  const char* name;
  std::uint32_t multiplier;
  std::uint32_t constant;
  std::size_t length;
  int expiresAfterMs;  // 0: not within an hour
};

class PortWriteTimeoutTest : public PortWriteTest, public ::testing::WithParamInterface<WriteTimeoutCase> {};

// The stack takes one octet and never reports it sent.
TEST_P(PortWriteTimeoutTest, TotalTimeoutEndsTheWriteWithTheOctetsSent) {
  const WriteTimeoutCase& c = GetParam();
  driver::BTCOMDev& port = OpenClientPort();
  SetTimeouts(port, {0, 0, 0, c.multiplier, c.constant});
  stack.Script([&] { stack.writeTakesAtMost = 1; });
  auto write = MakeWrite(Pattern(c.length));
  Send(port, *write);
  if (c.expiresAfterMs == 0) {
    clock.Advance(std::chrono::hours(1));
    Settle();
    EXPECT_FALSE(write->Done()) << "the time-out wrapped round to a short one";
    for (std::size_t i = 0; i < c.length; ++i) WriteDone(port);
    EXPECT_EQ(write->Status(), nt::STATUS_SUCCESS);
    return;
  }
  RunClock(c.expiresAfterMs - 1);
  ASSERT_FALSE(write->Done());
  RunClock(1);
  ASSERT_TRUE(write->Done());
  EXPECT_EQ(write->Status(), nt::STATUS_TIMEOUT);
  EXPECT_EQ(write->Information(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Timeouts, PortWriteTimeoutTest,
                         ::testing::Values(WriteTimeoutCase{"MultiplierTimesLengthPlusConstant", 10, 100, 5, 150},
                                           // 0x80000000 x 2 is 0 in 32 bits
                                           WriteTimeoutCase{"HugeMultiplierSaturates", 0x80000000u, 10, 2, 0}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(PortWriteTest, WriteOnAServerPortNobodyConnectedToFailsAtOnce) {
  driver::BTCOMDev& port = MakePort(false);
  OpenServer(port);
  auto write = MakeWrite({1, 2, 3});
  Send(port, *write);
  ASSERT_TRUE(write->Done());
  EXPECT_EQ(write->Status(), nt::STATUS_DEVICE_NOT_CONNECTED);
  EXPECT_EQ(stack.Count("Write 6"), 0u);
}

struct LostLinkCase {
  const char* name;
  std::optional<std::uint16_t> uuid;
  bool reconnects;
};

class PortWriteAfterLostLinkTest : public PortWriteTest, public ::testing::WithParamInterface<LostLinkCase> {};

// A serial port reconnects for the next write; dial-up networking and fax ports do not redial.
TEST_P(PortWriteAfterLostLinkTest, ReconnectsOrCancels) {
  const LostLinkCase& c = GetParam();
  std::map<std::string, Bytes> values;
  if (c.uuid) values["UUID"] = ServiceUuid(*c.uuid);
  driver::BTCOMDev& port = OpenClientPort(values);
  Inside([&] { port.Disconnection(kLinkLost, nullptr); });
  ASSERT_EQ(ReportedState(port), 5);
  const auto messages = owner.Messages();
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0].message, driver::kMessageSerialLinkLost);
  EXPECT_TRUE(host::SameAddress(messages[0].address, kPeer));

  auto write = MakeWrite({'h', 'i'});
  Send(port, *write);
  if (!c.reconnects) {
    ASSERT_TRUE(write->Done());
    EXPECT_EQ(write->Status(), nt::STATUS_CANCELLED);
    EXPECT_EQ(stack.Count("CreateCon 6"), 1u);
    return;
  }
  EXPECT_EQ(stack.Count("CreateCon 6"), 2u);
  EXPECT_FALSE(write->Done());
  EXPECT_TRUE(stack.Written().empty()) << "written before the link was up";
  Inside([&] { port.ConCompleted(); });
  Inside([&] { port.ModemStatusChanged(kPeerReady); });
  Settle();
  EXPECT_EQ(stack.Written(), (Bytes{'h', 'i'}));
  WriteDone(port);
  EXPECT_EQ(write->Status(), nt::STATUS_SUCCESS);
}

INSTANTIATE_TEST_SUITE_P(Services, PortWriteAfterLostLinkTest,
                         ::testing::Values(LostLinkCase{"NoUuid", std::nullopt, true},
                                           LostLinkCase{"SerialPort", 0x1101, true},
                                           LostLinkCase{"DialUpNetworking", 0x1103, false},
                                           LostLinkCase{"Fax", 0x1111, false}),
                         [](const auto& info) { return std::string(info.param.name); });

// With the CTS handshake on, the peer clearing ready-to-receive holds writes until it sets it
// again; a wait for CTS hears of the change.
TEST_F(PortWriteTest, CtsHandshakeHoldsWritesWhileThePeerIsNotReady) {
  driver::BTCOMDev& port = OpenClientPort();
  const nt::SerialHandFlow handFlow{nt::SERIAL_DTR_CONTROL | nt::SERIAL_CTS_HANDSHAKE, nt::SERIAL_RTS_CONTROL, 0, 0};
  ControlAcknowledged(port, nt::IOCTL_SERIAL_SET_HANDFLOW, HandFlowBytes(handFlow), "SetPortNegotiation 6");
  ASSERT_FALSE(stack.Negotiations().empty());
  EXPECT_EQ(stack.Negotiations().back().flowControl, 0x08) << "RTR output flow control";

  EXPECT_EQ(Control(port, nt::IOCTL_SERIAL_SET_WAIT_MASK, U32Bytes(driver::EV_CTS))->Status(), nt::STATUS_SUCCESS);
  auto wait = MakeControl(nt::IOCTL_SERIAL_WAIT_ON_MASK, {}, 4);
  Send(port, *wait);
  ASSERT_FALSE(wait->Done());

  Inside([&] { port.ModemStatusChanged(kPeerNotReadyToReceive); });
  Settle();
  ASSERT_TRUE(wait->Done());
  EXPECT_EQ(wait->U32At(0), driver::EV_CTS);

  auto write = MakeWrite({'x', 'y', 'z'});
  Send(port, *write);
  EXPECT_TRUE(stack.Written().empty()) << "written while the peer was not ready";
  Inside([&] { port.ModemStatusChanged(kPeerReady); });
  Settle();
  EXPECT_EQ(stack.Written(), (Bytes{'x', 'y', 'z'}));
  WriteDone(port);
  EXPECT_EQ(write->Status(), nt::STATUS_SUCCESS);
}

}  // namespace
}  // namespace driver_test
