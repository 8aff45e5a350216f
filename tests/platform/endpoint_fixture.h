// A test driver behind the I/O manager and the I/O endpoint on a socket in a private temporary
// folder: what the endpoint's and the Win32 layer's tests talk to.
//
// The driver's ports (all "\DosDevices\COMn" links to "\Device\TestPortn"):
//   COM5  exclusive; COM6  shared; COM7  shared, its close routine waits until ReleaseCloses().
// Every port: reads pend until CompleteRead or a cancel or the handle's clean-up; writes complete
// at once with all their octets; device control kEchoControl copies its input to its output
// (counted);
// kWaitingControl waits in its dispatch routine (seen as "waiting control COMn") until
// ReleaseControls, then succeeds; the
// serial wait on mask pends until cancelled or cleaned up; set/get time-outs keep and give back
// the record; get modem status gives kModemStatus; every other serial control code succeeds and
// is recorded with its input; any other code fails with STATUS_INVALID_PARAMETER. Flush, query
// and set information are recorded with their class and data; a query answers with its whole
// length of kQueryFill.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/nt/driver_object.h"
#include "platform/nt/io_endpoint_server.h"
#include "platform/nt/io_manager.h"
#include "platform/nt/object_name_space.h"
#include "tests/platform/test_wait.h"

namespace endpoint_test {

// A control code of our own: device type unknown, function 0x800, buffered.
inline constexpr std::uint32_t kEchoControl = 0x222000;
inline constexpr std::uint32_t kWaitingControl = 0x222004;
inline constexpr std::uint32_t kModemStatus = 0x30;
inline constexpr std::uint8_t kQueryFill = 0xEE;

// A flush, query or set information request as the driver got it.
struct InformationRequest {
  nt::MajorFunction major;
  std::uint32_t informationClass;
  std::uint32_t length;
  std::vector<std::uint8_t> data;  // set information: what it carried
  bool operator==(const InformationRequest&) const = default;
};

// What the driver saw, in order: "create COM5", "cleanup COM5", "close COM5", "cancel read COM5",
// "cancel wait COM5".
struct Seen {
  std::vector<std::string> events;
  std::vector<std::vector<std::uint8_t>> writes;
  std::vector<std::pair<std::uint32_t, std::vector<std::uint8_t>>> controls;  // serial codes with input
  std::vector<InformationRequest> information;
  std::size_t pendingReads = 0;
  std::size_t pendingWaits = 0;
  std::size_t echoes = 0;  // kEchoControl requests
};

class TestPortDriver {
 public:
  explicit TestPortDriver(nt::ObjectNameSpace& names);
  ~TestPortDriver();

  // Completes the oldest pending read with `data` (cut to the read's length) and `status`;
  // false when no read is pending.
  bool CompleteRead(std::span<const std::uint8_t> data, nt::NTSTATUS status = nt::STATUS_SUCCESS);
  // Lets every close routine of COM7 return, now and later.
  void ReleaseCloses();
  // Lets every kWaitingControl return, now and later.
  void ReleaseControls();
  // From now on writes pend (recorded as they come) until CompleteWrite; a held write ends only
  // through CompleteWrite or its cancel, not through the handle's clean-up.
  void HoldWrites();
  // Completes the oldest held write with success and all its octets, or only the first `octets`
  // of them (as a port ends its write when the link is lost); false when no write is held.
  bool CompleteWrite(std::optional<std::size_t> octets = std::nullopt);
  std::size_t HeldWrites();

  testwait::Notifier notifier;
  Seen seen;  // read and written under the notifier

 private:
  struct Port;
  nt::NTSTATUS Dispatch(nt::DeviceObject& device, nt::IoRequest& request);
  nt::NTSTATUS Pend(nt::IoRequest& request, std::deque<nt::IoRequest*> Port::*queue, const char* what);
  nt::NTSTATUS Control(Port& port, nt::IoRequest& request);
  void CancelAllOf(Port& port, const nt::FileObject* file);
  void CountPending();  // under the notifier

  nt::DriverObject driver_;
  std::vector<std::unique_ptr<Port>> ports_;
  bool closesReleased_ = false;  // under the notifier
  bool controlsReleased_ = false;  // under the notifier
  bool writesHeld_ = false;      // under the notifier
};

class EndpointFixture : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  std::filesystem::path folder;  // private to the test; the socket's folder is inside it
  std::string socketPath;
  nt::ObjectNameSpace names;
  TestPortDriver driver{names};
  nt::IoManager io{names};
  std::unique_ptr<nt::IoEndpointServer> server;

  // The driver's events, read under its notifier.
  std::vector<std::string> Events() {
    return driver.notifier.Read([&] { return driver.seen.events; });
  }
  // Waits until the driver has seen `event`.
  bool Saw(const std::string& event) {
    return driver.notifier.WaitUntil([&] {
      const auto& events = driver.seen.events;
      return std::find(events.begin(), events.end(), event) != events.end();
    });
  }
};

}  // namespace endpoint_test
