// Serial ports between two drivers on the emulated radio, through the I/O manager as programs
// use them: B offers the serial port service on a server port, A's client port connects to it
// when opened; data goes both ways, the peer's signals show in the modem status, and both ports
// can be closed and opened again.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "driver/host/connection_cause.h"
#include "driver/ports/serial_device.h"
#include "platform/nt/io_manager.h"
#include "stack/core/address_helpers.h"
#include "stack/l2cap/l2cap.h"
#include "stack/l2cap/l2cap_channels.h"
#include "stack/rfcomm/rfcomm.h"
#include "stack/rfcomm/rfcomm_records.h"
#include "stack/vcomm/vcomm.h"
#include "tests/driver/driver_on_emulator.h"
#include "tests/support/btvirt_dispatcher_test.h"

namespace {

using namespace std::chrono_literals;
using driver_test::DriverOnEmulator;
using driver_test::kBound;

constexpr unsigned kServerUnit = 4;  // B's COM5
constexpr unsigned kClientUnit = 5;  // A's COM6
constexpr u8 kChannel = 1;
constexpr unsigned kOtherChannelUnit = 6;  // A's COM7, to a channel of B's that nobody serves
constexpr u8 kOtherChannel = 2;
constexpr unsigned kOwnAddressUnit = 7;  // A's COM8, to A's own address

// A request sent through a handle, and a way to wait for its completion.
struct Sent {
  std::shared_ptr<nt::IoRequest> request = std::make_shared<nt::IoRequest>();
  std::shared_ptr<std::promise<void>> done = std::make_shared<std::promise<void>>();
  std::future<void> completed = done->get_future();

  bool Wait(std::chrono::milliseconds bound = kBound) {
    return completed.wait_for(bound) == std::future_status::ready;
  }
  std::string Data() const {
    return std::string(request->systemBuffer.begin(), request->systemBuffer.begin() + request->information);
  }
};

Sent Send(nt::IoManager& io, nt::FileObject& file, nt::MajorFunction major, std::vector<std::uint8_t> buffer,
          std::uint32_t length, std::uint32_t code = 0, std::uint32_t inputLength = 0) {
  Sent sent;
  sent.request->majorFunction = major;
  sent.request->systemBuffer = std::move(buffer);
  sent.request->length = length;
  sent.request->ioControlCode = code;
  sent.request->inputBufferLength = inputLength;
  sent.request->outputBufferLength = major == nt::IRP_MJ_DEVICE_CONTROL ? length : 0;
  auto done = sent.done;
  sent.request->onCompleted = [done](nt::IoRequest&) { done->set_value(); };
  io.Send(file, sent.request);
  return sent;
}

Sent Write(nt::IoManager& io, nt::FileObject& file, const std::string& text) {
  return Send(io, file, nt::IRP_MJ_WRITE, std::vector<std::uint8_t>(text.begin(), text.end()),
              static_cast<std::uint32_t>(text.size()));
}

Sent Read(nt::IoManager& io, nt::FileObject& file, std::uint32_t length) {
  return Send(io, file, nt::IRP_MJ_READ, std::vector<std::uint8_t>(length), length);
}

std::uint32_t ModemStatus(nt::IoManager& io, nt::FileObject& file) {
  Sent sent = Send(io, file, nt::IRP_MJ_DEVICE_CONTROL, std::vector<std::uint8_t>(4), 4, nt::IOCTL_SERIAL_GET_MODEMSTATUS);
  EXPECT_TRUE(sent.Wait());
  EXPECT_EQ(sent.request->status, nt::STATUS_SUCCESS);
  std::uint32_t status = 0;
  for (int i = 3; i >= 0; --i) status = (status << 8) | sent.request->systemBuffer[static_cast<std::size_t>(i)];
  return status;
}

class PortsOnEmulatorTest : public BtvirtDispatcherTest {
 protected:
  void SetUp() override {
    BtvirtDispatcherTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    b = std::make_unique<DriverOnEmulator>(dispatcher, false);
    driver_test::WriteSerialPortKey(*b->store, kServerUnit, kChannel);
    b->Load();
    if (HasFatalFailure()) return;
    // Each side's control port is held open, as its monitor does on a running system, so that
    // its radio stays open from here on: the emulator may give a radio opened anew another
    // address, which the other side would no longer reach, and a radio that vanishes leaves the
    // link to it standing on the other side.
    ioB = std::make_unique<nt::IoManager>(b->names);
    ASSERT_EQ(ioB->Open("\\\\.\\COM99", monitorB), nt::STATUS_SUCCESS) << b->Report();
    // A's client port reaches B's channel; the address is stored as it is displayed.
    const BD_ADDR addressB = b->Address();
    std::vector<std::uint8_t> displayed(addressB.octet, addressB.octet + 6);
    std::reverse(displayed.begin(), displayed.end());
    a = std::make_unique<DriverOnEmulator>(dispatcher, false);
    driver_test::WriteSerialPortKey(*a->store, kClientUnit, kChannel, displayed);
    driver_test::WriteSerialPortKey(*a->store, kOtherChannelUnit, kOtherChannel, displayed);
    a->Load();
    if (HasFatalFailure()) return;
    ioA = std::make_unique<nt::IoManager>(a->names);
    ASSERT_EQ(ioA->Open("\\\\.\\COM99", monitorA), nt::STATUS_SUCCESS) << a->Report();
  }
  void TearDown() override {
    if (monitorA) ioA->Close(*monitorA);
    if (monitorB) ioB->Close(*monitorB);
    ioA.reset();
    ioB.reset();
    a.reset();
    b.reset();
    BtvirtDispatcherTest::TearDown();
  }

  // The report's line about a connection to B, from its start.
  std::string ConnectionToB() {
    const std::string start = "a connection to " + host::AddressText(b->Address()) + " failed";
    const std::string report = a->Report();
    const std::size_t at = report.find(start);
    return at == std::string::npos ? std::string() : report.substr(at, report.find('\n', at) - at);
  }

  std::unique_ptr<DriverOnEmulator> a, b;
  std::unique_ptr<nt::IoManager> ioA, ioB;
  std::shared_ptr<nt::FileObject> monitorA, monitorB;
};

TEST_F(PortsOnEmulatorTest, AClientPortConnectsWhenOpenedAndDataGoesBothWays) {
  std::shared_ptr<nt::FileObject> server;
  ASSERT_EQ(ioB->Open("\\\\.\\COM5", server), nt::STATUS_SUCCESS) << b->Report();
  Sent serverRead = Read(*ioB, *server, 5);

  std::shared_ptr<nt::FileObject> client;
  ASSERT_EQ(ioA->Open("\\\\.\\COM6", client), nt::STATUS_SUCCESS) << a->Report();
  Sent hello = Write(*ioA, *client, "hello");
  ASSERT_TRUE(hello.Wait()) << "the write never completed";
  EXPECT_EQ(hello.request->status, nt::STATUS_SUCCESS);
  EXPECT_EQ(hello.request->information, 5u);
  ASSERT_TRUE(serverRead.Wait()) << "B never got the data";
  EXPECT_EQ(serverRead.Data(), "hello");

  Sent clientRead = Read(*ioA, *client, 5);
  Sent world = Write(*ioB, *server, "world");
  ASSERT_TRUE(world.Wait());
  ASSERT_TRUE(clientRead.Wait()) << "A never got the answer";
  EXPECT_EQ(clientRead.Data(), "world");

  // Each side sees the other's signals: data valid, ready to communicate and to receive.
  const std::uint32_t seenByA = ModemStatus(*ioA, *client);
  EXPECT_EQ(seenByA & 0xB0u, 0xB0u) << std::hex << seenByA;  // DCD, DSR, CTS

  ioA->Close(*client);
  ioB->Close(*server);
  // Both can be opened again: the server listens anew and the client connects anew.
  ASSERT_EQ(ioB->Open("\\\\.\\COM5", server), nt::STATUS_SUCCESS) << b->Report();
  ASSERT_EQ(ioA->Open("\\\\.\\COM6", client), nt::STATUS_SUCCESS) << a->Report();
  Sent again = Write(*ioA, *client, "again");
  Sent serverAgain = Read(*ioB, *server, 5);
  ASSERT_TRUE(serverAgain.Wait());
  EXPECT_EQ(serverAgain.Data(), "again");
  ioA->Close(*client);
  ioB->Close(*server);
}

// A's client leaves while B's program waits to read: the read ends as not connected with what
// had come, and B's server port listens on: A connects again and B reads what it sends.
TEST_F(PortsOnEmulatorTest, AServerPortsReadEndsWhenItsRemoteLeavesAndThePortListensOn) {
  std::shared_ptr<nt::FileObject> server, client;
  ASSERT_EQ(ioB->Open("\\\\.\\COM5", server), nt::STATUS_SUCCESS) << b->Report();
  Sent serverRead = Read(*ioB, *server, 10);
  ASSERT_EQ(ioA->Open("\\\\.\\COM6", client), nt::STATUS_SUCCESS) << a->Report();
  Sent hi = Write(*ioA, *client, "hi");
  ASSERT_TRUE(hi.Wait());
  ioA->Close(*client);
  ASSERT_TRUE(serverRead.Wait()) << "B's read still waits after A left";
  EXPECT_EQ(serverRead.request->status, nt::STATUS_DEVICE_NOT_CONNECTED);
  EXPECT_EQ(serverRead.Data(), "hi");

  ASSERT_EQ(ioA->Open("\\\\.\\COM6", client), nt::STATUS_SUCCESS) << a->Report();
  Sent again = Write(*ioA, *client, "again");
  Sent serverAgain = Read(*ioB, *server, 5);
  ASSERT_TRUE(serverAgain.Wait()) << "B's server port no longer listens";
  EXPECT_EQ(serverAgain.Data(), "again");
  ioA->Close(*client);
  ioB->Close(*server);
}

// B reconfigures the channel under the link to take no more than the smallest MTU, smaller
// than the frames negotiated for the link: L2CAP refuses every frame of A's. A's write ends as
// not connected instead of waiting for ever.
TEST_F(PortsOnEmulatorTest, AWriteWhoseFramesTheChannelRefusesEndsAsNotConnected) {
  std::shared_ptr<nt::FileObject> server, client;
  ASSERT_EQ(ioB->Open("\\\\.\\COM5", server), nt::STATUS_SUCCESS) << b->Report();
  ASSERT_EQ(ioA->Open("\\\\.\\COM6", client), nt::STATUS_SUCCESS) << a->Report();
  const u8 serverPort = kServerUnit + 1;
  const u8 clientPort = kClientUnit + 1;
  b->driver->Host().Enter([&] {
    TUsedCIDs* channel = FindCID(HtGetRFCOMMHandle(serverPort)->mux->lcid);
    channel->localMTU = kL2MinimumMtu;
    LP_EmptyConfigureRequest(channel);
  });
  ASSERT_TRUE(driver_test::Eventually([&] {
    return a->driver->Host().Enter([&] {
      const _TDLCI* link = HtGetRFCOMMHandle(clientPort);
      const TUsedCIDs* channel = link != nullptr ? FindCID(link->mux->lcid) : nullptr;
      return channel != nullptr && channel->state == ChOpen && channel->peerMTU == kL2MinimumMtu;
    });
  })) << "the channel was not reconfigured";

  Sent write = Write(*ioA, *client, std::string(1000, 'x'));
  ASSERT_TRUE(write.Wait()) << "the write waits for ever for frames the channel refuses";
  EXPECT_EQ(write.request->status, nt::STATUS_DEVICE_NOT_CONNECTED);
  EXPECT_EQ(write.request->information, 0u);
  ioA->Close(*client);
  ioB->Close(*server);
}

// Nobody listens on B's channel (its server port is closed): A's open fails once its connection
// attempt does, and A's driver reports the failed connection.
TEST_F(PortsOnEmulatorTest, AClientPortWhosePeerDoesNotListenFailsItsOpen) {
  std::shared_ptr<nt::FileObject> client;
  EXPECT_EQ(ioA->Open("\\\\.\\COM6", client), nt::STATUS_UNSUCCESSFUL);
  EXPECT_NE(a->Report().find("failed"), std::string::npos) << a->Report();
}

// What the stack can tell apart of a peer that does not listen, and the report says: with no
// server port open, B refuses the L2CAP channel for RFCOMM; with one open on another channel,
// B's RFCOMM refuses the channel asked for.
struct NotListeningCase {
  const char* name;
  bool serverOpen;  // B's COM5, on channel 1
  const char* port;
  int reason;  // what A's port is told
};

void PrintTo(const NotListeningCase& c, std::ostream* out) { *out << c.name; }

class PortsNotListeningTest : public PortsOnEmulatorTest, public ::testing::WithParamInterface<NotListeningCase> {};

TEST_P(PortsNotListeningTest, TheReportSaysWhyTheConnectionFailed) {
  const NotListeningCase& c = GetParam();
  std::shared_ptr<nt::FileObject> server;
  if (c.serverOpen) {
    ASSERT_EQ(ioB->Open("\\\\.\\COM5", server), nt::STATUS_SUCCESS) << b->Report();
  }
  std::shared_ptr<nt::FileObject> client;
  EXPECT_EQ(ioA->Open(std::string("\\\\.\\") + c.port, client), nt::STATUS_UNSUCCESSFUL);
  EXPECT_EQ(ConnectionToB(), "a connection to " + host::AddressText(b->Address()) +
                                 " failed: " + driver::ConnectionCause(c.reason))
      << a->Report();
  if (server) ioB->Close(*server);
}

INSTANTIATE_TEST_SUITE_P(
    Ports, PortsNotListeningTest,
    ::testing::Values(NotListeningCase{"NoServerPortOpen", false, "COM6", kReasonPeerRefusedBase + kConnectRefusedSecurity},
                      NotListeningCase{"AnotherChannelServed", true, "COM7", kRfReasonRefused}),
    [](const auto& info) { return std::string(info.param.name); });

// A client port aimed at A's own radio is refused without paging: the open fails as not
// connected, the report says which port and why, and the radio and its emulator go on.
TEST_F(PortsOnEmulatorTest, AClientPortAimedAtItsOwnRadioIsRefused) {
  const BD_ADDR own = a->Address();
  std::vector<std::uint8_t> displayed(own.octet, own.octet + 6);
  std::reverse(displayed.begin(), displayed.end());
  driver_test::WriteSerialPortKey(*a->store, kOwnAddressUnit, kChannel, displayed);
  a->driver->ReenumeratePorts();

  std::shared_ptr<nt::FileObject> self;
  EXPECT_EQ(ioA->Open("\\\\.\\COM8", self), nt::STATUS_DEVICE_NOT_CONNECTED);
  EXPECT_NE(a->Report().find("COM8's remote address " + host::AddressText(own) + " is this radio's own address"),
            std::string::npos)
      << a->Report();
  EXPECT_EQ(emulator.EndedOnItsOwn(), "");
  // A still reaches B.
  std::shared_ptr<nt::FileObject> server, client;
  ASSERT_EQ(ioB->Open("\\\\.\\COM5", server), nt::STATUS_SUCCESS) << b->Report();
  EXPECT_EQ(ioA->Open("\\\\.\\COM6", client), nt::STATUS_SUCCESS) << a->Report();
  if (client) ioA->Close(*client);
  ioB->Close(*server);
}

// The emulator stops under two connected ports: A's read ends as not connected, a write that
// would connect again fails as not connected instead of waiting, and both ports close without
// waiting for a disconnection that cannot come.
TEST_F(PortsOnEmulatorTest, PortsWhoseRadioWasLostEndTheirRequestsAndClose) {
  std::shared_ptr<nt::FileObject> server, client;
  ASSERT_EQ(ioB->Open("\\\\.\\COM5", server), nt::STATUS_SUCCESS) << b->Report();
  ASSERT_EQ(ioA->Open("\\\\.\\COM6", client), nt::STATUS_SUCCESS) << a->Report();
  Sent read = Read(*ioA, *client, 5);

  emulator.Stop();
  ASSERT_TRUE(driver_test::Eventually([&] { return !a->driver->Host().RadioOpen() && !b->driver->Host().RadioOpen(); }))
      << a->Report() << b->Report();
  ASSERT_TRUE(read.Wait()) << "the read still waits";
  EXPECT_EQ(read.request->status, nt::STATUS_DEVICE_NOT_CONNECTED);

  Sent write = Write(*ioA, *client, "anyone?");
  ASSERT_TRUE(write.Wait()) << "the write waits for a connection that cannot start";
  EXPECT_EQ(write.request->status, nt::STATUS_DEVICE_NOT_CONNECTED);

  auto closeA = std::async(std::launch::async, [&] { ioA->Close(*client); });
  auto closeB = std::async(std::launch::async, [&] { ioB->Close(*server); });
  EXPECT_EQ(closeA.wait_for(kBound), std::future_status::ready) << "A's close waits";
  EXPECT_EQ(closeB.wait_for(kBound), std::future_status::ready) << "B's close waits";
}

}  // namespace
