// Two drivers on the emulated radio, A's client port COM6 connecting to B's server port COM5:
// the stack's events each driver reports for a connection (link, L2CAP channel, RFCOMM
// connection, line settings sent and received, the ends of each), and what the ports do when
// the radio is lost under a connection (the emulator stops): a pending read ends as not
// connected, a pending wait as cancelled, and the port closes at once.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/host/address_text.h"
#include "platform/nt/io_manager.h"
#include "platform/nt/serial_requests.h"
#include "stack/hci/acl_links.h"
#include "stack/hci/hci_commands.h"
#include "tests/driver/driver_on_emulator.h"
#include "tests/support/btvirt_dispatcher_test.h"

namespace {

using namespace std::chrono_literals;
using driver_test::DriverOnEmulator;
using driver_test::Eventually;
using driver_test::kBound;

constexpr unsigned kServerUnit = 4;  // B's COM5
constexpr unsigned kClientUnit = 5;  // A's COM6
constexpr u8 kChannel = 1;

// The lines one driver reported as events.
class EventLines {
 public:
  std::function<void(const std::string&)> Recorder() {
    return [this](const std::string& line) {
      std::lock_guard<std::mutex> guard(mutex_);
      lines_.push_back(line);
    };
  }
  // Whether a line begins with `start`.
  bool Has(const std::string& start) {
    std::lock_guard<std::mutex> guard(mutex_);
    return std::any_of(lines_.begin(), lines_.end(), [&](const std::string& line) { return line.rfind(start, 0) == 0; });
  }
  // Whether lines beginning with each of `starts` came in this order (others between them).
  bool InOrder(const std::vector<std::string>& starts) {
    std::lock_guard<std::mutex> guard(mutex_);
    auto next = lines_.begin();
    for (const std::string& start : starts) {
      next = std::find_if(next, lines_.end(), [&](const std::string& line) { return line.rfind(start, 0) == 0; });
      if (next == lines_.end()) return false;
      ++next;
    }
    return true;
  }
  std::string All() {
    std::lock_guard<std::mutex> guard(mutex_);
    std::string all;
    for (const std::string& line : lines_) all += line + "\n";
    return all;
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> lines_;
};

// A request through a handle, and its completion.
struct Sent {
  std::shared_ptr<nt::IoRequest> request = std::make_shared<nt::IoRequest>();
  std::shared_ptr<std::promise<void>> done = std::make_shared<std::promise<void>>();
  std::future<void> completed = done->get_future();

  bool Wait(std::chrono::milliseconds bound = kBound) {
    return completed.wait_for(bound) == std::future_status::ready;
  }
};

Sent Send(nt::IoManager& io, nt::FileObject& file, nt::MajorFunction major, std::vector<std::uint8_t> buffer,
          std::uint32_t code = 0, std::uint32_t inputLength = 0) {
  Sent sent;
  const auto length = static_cast<std::uint32_t>(buffer.size());
  sent.request->majorFunction = major;
  sent.request->systemBuffer = std::move(buffer);
  sent.request->length = length;
  sent.request->ioControlCode = code;
  sent.request->inputBufferLength = inputLength;
  sent.request->outputBufferLength = major == nt::IRP_MJ_DEVICE_CONTROL ? length - inputLength : 0;
  auto done = sent.done;
  sent.request->onCompleted = [done](nt::IoRequest&) { done->set_value(); };
  io.Send(file, sent.request);
  return sent;
}

// A device-control request with `input` and no output, completed successfully.
void Control(nt::IoManager& io, nt::FileObject& file, std::uint32_t code, std::vector<std::uint8_t> input = {}) {
  const auto inputLength = static_cast<std::uint32_t>(input.size());
  Sent sent = Send(io, file, nt::IRP_MJ_DEVICE_CONTROL, std::move(input), code, inputLength);
  ASSERT_TRUE(sent.Wait()) << "control request " << std::hex << code << " never completed";
  EXPECT_EQ(sent.request->status, nt::STATUS_SUCCESS) << std::hex << code;
}

std::vector<std::uint8_t> Dword(std::uint32_t value) {
  return {static_cast<std::uint8_t>(value), static_cast<std::uint8_t>(value >> 8), static_cast<std::uint8_t>(value >> 16),
          static_cast<std::uint8_t>(value >> 24)};
}

class DriverEventsTest : public BtvirtDispatcherTest {
 protected:
  void SetUp() override {
    BtvirtDispatcherTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    b = std::make_unique<DriverOnEmulator>(dispatcher, false);
    driver_test::WriteSerialPortKey(*b->store, kServerUnit, kChannel);
    b->environment->events = eventsOfB.Recorder();
    b->Load();
    if (HasFatalFailure()) return;
    // The control ports are held open, as the monitors do, so that each radio stays open.
    ioB = std::make_unique<nt::IoManager>(b->names);
    ASSERT_EQ(ioB->Open("\\\\.\\COM99", monitorB), nt::STATUS_SUCCESS) << b->Report();
    addressB = b->Address();
    std::vector<std::uint8_t> displayed(addressB.octet, addressB.octet + 6);
    std::reverse(displayed.begin(), displayed.end());
    a = std::make_unique<DriverOnEmulator>(dispatcher, false);
    driver_test::WriteSerialPortKey(*a->store, kClientUnit, kChannel, displayed);
    a->environment->events = eventsOfA.Recorder();
    a->Load();
    if (HasFatalFailure()) return;
    ioA = std::make_unique<nt::IoManager>(a->names);
    ASSERT_EQ(ioA->Open("\\\\.\\COM99", monitorA), nt::STATUS_SUCCESS) << a->Report();
    addressA = a->Address();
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

  EventLines eventsOfA, eventsOfB;
  std::unique_ptr<DriverOnEmulator> a, b;
  std::unique_ptr<nt::IoManager> ioA, ioB;
  std::shared_ptr<nt::FileObject> monitorA, monitorB;
  BD_ADDR addressA = InvalidBD_ADDR, addressB = InvalidBD_ADDR;
};

TEST_F(DriverEventsTest, EachSideReportsTheEventsOfAConnection) {
  const std::string textA = host::AddressText(addressA);
  const std::string textB = host::AddressText(addressB);
  std::shared_ptr<nt::FileObject> server, client;
  ASSERT_EQ(ioB->Open("\\\\.\\COM5", server), nt::STATUS_SUCCESS) << b->Report();
  ASSERT_EQ(ioA->Open("\\\\.\\COM6", client), nt::STATUS_SUCCESS) << a->Report();

  // A's application sets 7 data bits, even parity, 2 stop bits, then 115200 baud, then drops DTR.
  std::array<std::uint8_t, nt::SerialLineControl::kSize> line{};
  nt::EncodeLineControl(nt::SerialLineControl{nt::STOP_BITS_2, nt::EVEN_PARITY, 7}, line);
  Control(*ioA, *client, nt::IOCTL_SERIAL_SET_LINE_CONTROL, {line.begin(), line.end()});
  Control(*ioA, *client, nt::IOCTL_SERIAL_SET_BAUD_RATE, Dword(115200));
  Control(*ioA, *client, nt::IOCTL_SERIAL_CLR_DTR);
  const std::string settings = "115200 baud, 7 data bits, even parity, 2 stop bits";
  ASSERT_TRUE(Eventually([&] {
    return eventsOfB.Has("COM5: line settings received: " + settings) && eventsOfB.Has("COM5: modem status received: RTR DV");
  })) << eventsOfB.All();

  ioA->Close(*client);
  ASSERT_TRUE(Eventually([&] { return eventsOfB.Has("COM5: RFCOMM disconnected from " + textA); })) << eventsOfB.All();
  // A takes the link down.
  a->driver->Host().Enter([&] {
    if (const TLinks* link = BD_ADDR2OpenLink(&addressB)) HCI_Disconnect(link->handle, 0x13);
  });
  ASSERT_TRUE(Eventually([&] { return eventsOfA.Has("link down: ") && eventsOfB.Has("link down: "); }))
      << "A:\n" << eventsOfA.All() << "B:\n" << eventsOfB.All();

  EXPECT_TRUE(eventsOfA.InOrder({
      "link up: " + textB + ", handle 0x",
      "L2CAP channel opened: PSM 0x0003, local channel 0x",
      "COM6: RFCOMM connected to " + textB + ", server channel 1",
      "COM6: line settings sent: 9600 baud, 7 data bits, even parity, 2 stop bits",
      "COM6: line settings sent: " + settings,
      "COM6: modem status sent: RTR DV",
      "COM6: RFCOMM disconnected from " + textB + ", server channel 1: this computer closed the connection",
      "link down: " + textB + ", handle 0x",
  })) << eventsOfA.All();
  // The multiplexer's channel closes after its last data link, or goes with the link: which of
  // the two comes first depends on how soon the multiplexer has closed when the link is taken down.
  EXPECT_TRUE(eventsOfA.InOrder({"COM6: RFCOMM disconnected from " + textB, "L2CAP channel closed: PSM 0x0003"}))
      << eventsOfA.All();
  EXPECT_TRUE(eventsOfB.InOrder({
      "link up: " + textA + ", handle 0x",
      "L2CAP channel opened: PSM 0x0003, local channel 0x",
      "COM5: RFCOMM connected to " + textA + ", server channel 1",
      "COM5: line settings received: " + settings,
      "COM5: RFCOMM disconnected from " + textA + ", server channel 1: the device closed the connection",
      "link down: " + textA + ", handle 0x",
  })) << eventsOfB.All();
  EXPECT_TRUE(eventsOfB.InOrder({"COM5: RFCOMM disconnected from " + textA, "L2CAP channel closed: PSM 0x0003"}))
      << eventsOfB.All();
  EXPECT_NE(eventsOfB.All().find("the device closed the connection (0x13)"), std::string::npos) << eventsOfB.All();
  ioB->Close(*server);
}

TEST_F(DriverEventsTest, APortWhoseRadioIsLostEndsItsReadAndWaitAndClosesAtOnce) {
  std::shared_ptr<nt::FileObject> server, client;
  ASSERT_EQ(ioB->Open("\\\\.\\COM5", server), nt::STATUS_SUCCESS) << b->Report();
  ASSERT_EQ(ioA->Open("\\\\.\\COM6", client), nt::STATUS_SUCCESS) << a->Report();
  Control(*ioA, *client, nt::IOCTL_SERIAL_SET_WAIT_MASK, Dword(0x0001));  // received characters
  Sent read = Send(*ioA, *client, nt::IRP_MJ_READ, std::vector<std::uint8_t>(5));
  Sent wait = Send(*ioA, *client, nt::IRP_MJ_DEVICE_CONTROL, std::vector<std::uint8_t>(4), nt::IOCTL_SERIAL_WAIT_ON_MASK);
  ASSERT_FALSE(read.Wait(50ms)) << "the read ended before anything happened";

  emulator.Stop();
  ASSERT_TRUE(read.Wait()) << "the read never ended\n" << a->Report();
  EXPECT_EQ(read.request->status, nt::STATUS_DEVICE_NOT_CONNECTED);
  ASSERT_TRUE(wait.Wait()) << "the wait never ended\n" << a->Report();
  EXPECT_EQ(wait.request->status, nt::STATUS_CANCELLED);
  EXPECT_TRUE(Eventually([&] { return !a->driver->Host().RadioOpen(); })) << a->Report();

  // No disconnection to wait for: the close is done well within its usual 60 s.
  auto closed = std::async(std::launch::async, [&] { ioA->Close(*client); });
  EXPECT_EQ(closed.wait_for(kBound), std::future_status::ready) << "the close waits for a link that is gone";
  closed.wait();
  ioB->Close(*server);
}

}  // namespace
