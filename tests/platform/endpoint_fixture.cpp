/*
 * Answers I/O requests for three simulated serial ports and starts the endpoint server through
 * which tests reach them. Requests enter at Dispatch, which finishes them on the spot or parks
 * them through Pend in a queue of their port; a Complete call from the test, a cancel or the
 * handle's clean-up takes them out again. The queues, the flags and the record of what was seen
 * are shared between threads and used under the notifier. Whoever gets a routine back from
 * SetCancelRoutine({}) owns the completion, so a parked request ends once.
 */
#include "tests/platform/endpoint_fixture.h"

#include <stdlib.h>

#include <algorithm>
#include <cstring>

#include "platform/nt/serial_requests.h"

namespace endpoint_test {

struct TestPortDriver::Port {
  std::string name;
  bool blocksClose = false;
  // Under the notifier.
  std::deque<nt::IoRequest*> reads;
  std::deque<nt::IoRequest*> waits;
  // Filled only while writesHeld_ is set. CountPending does not count these.
  std::deque<nt::IoRequest*> writes;
  // Raw octets, all zero until a set time-outs request. The size stays fixed, so Control can copy
  // in and out without resizing.
  std::vector<std::uint8_t> timeouts = std::vector<std::uint8_t>(nt::SerialTimeouts::kSize);
};

TestPortDriver::TestPortDriver(nt::ObjectNameSpace& names)
    : driver_(names, "\\Registry\\Machine\\System\\CurrentControlSet\\Services\\TestPorts") {
  struct Made {
    int unit;
    bool exclusive;
    bool blocksClose;
  };
  for (const Made made : {Made{5, true, false}, Made{6, false, false}, Made{7, false, true}}) {
    auto port = std::make_unique<Port>();
    port->name = "COM" + std::to_string(made.unit);
    port->blocksClose = made.blocksClose;
    const std::string deviceName = "\\Device\\TestPort" + std::to_string(made.unit);
    nt::DeviceObject* device = nullptr;
    EXPECT_EQ(driver_.CreateDevice({.name = deviceName, .type = nt::FILE_DEVICE_SERIAL_PORT,
                                    .exclusive = made.exclusive, .flags = nt::DO_BUFFERED_IO},
                                   device),
              nt::STATUS_SUCCESS);
    EXPECT_EQ(names.CreateSymbolicLink("\\DosDevices\\" + port->name, deviceName), nt::STATUS_SUCCESS);
    // The device keeps a plain pointer. Moving the unique_ptr into ports_ leaves the Port at the
    // same address, so the pointer holds as long as ports_ does.
    device->SetExtension(port.get());
    ports_.push_back(std::move(port));
  }
  for (const nt::MajorFunction major :
       {nt::IRP_MJ_CREATE, nt::IRP_MJ_CLEANUP, nt::IRP_MJ_CLOSE, nt::IRP_MJ_READ, nt::IRP_MJ_WRITE,
        nt::IRP_MJ_DEVICE_CONTROL, nt::IRP_MJ_FLUSH_BUFFERS, nt::IRP_MJ_QUERY_INFORMATION, nt::IRP_MJ_SET_INFORMATION}) {
    // The handler captures this, so the driver must stay where it was built.
    driver_.SetMajorFunction(major, [this](nt::DeviceObject& device, nt::IoRequest& request) {
      return Dispatch(device, request);
    });
  }
}

// Opens both gates, so that a dispatch routine still waiting returns now and not at its 60-second
// limit.
TestPortDriver::~TestPortDriver() {
  ReleaseCloses();
  ReleaseControls();
}

// A request finished here gets its status both in the request and as the return value. A parked
// one returns STATUS_PENDING and gets its final status from Complete.
nt::NTSTATUS TestPortDriver::Dispatch(nt::DeviceObject& device, nt::IoRequest& request) {
  Port& port = *device.ExtensionAs<Port>();
  const auto record = [&](const char* what) {
    notifier.Record([&] { seen.events.push_back(std::string(what) + " " + port.name); });
  };
  switch (request.majorFunction) {
    case nt::IRP_MJ_CREATE:
      record("create");
      return request.status = nt::STATUS_SUCCESS;
    case nt::IRP_MJ_CLEANUP:
      // Comes before the event: once a test has seen "cleanup COM5", that handle's reads and waits
      // have left the queues.
      CancelAllOf(port, request.file);
      record("cleanup");
      return request.status = nt::STATUS_SUCCESS;
    case nt::IRP_MJ_CLOSE:
      // The event follows the wait, so "close COM7" appears only after the release or the time
      // limit. A forgotten release delays a test but does not hang it.
      if (port.blocksClose) notifier.WaitUntil([&] { return closesReleased_; }, std::chrono::seconds(60));
      record("close");
      return request.status = nt::STATUS_SUCCESS;
    case nt::IRP_MJ_READ:
      return Pend(request, &Port::reads, "read");
    case nt::IRP_MJ_WRITE:
      // Recorded before the check for holding, so a held write is already in seen.writes while it
      // pends, and stays there if it is cancelled. The buffer must have at least length octets.
      notifier.Record([&] {
        seen.writes.emplace_back(request.systemBuffer.begin(), request.systemBuffer.begin() + request.length);
      });
      if (notifier.Read([&] { return writesHeld_; })) return Pend(request, &Port::writes, "write");
      request.information = request.length;
      return request.status = nt::STATUS_SUCCESS;
    case nt::IRP_MJ_DEVICE_CONTROL:
      return Control(port, request);
    case nt::IRP_MJ_FLUSH_BUFFERS:
    case nt::IRP_MJ_QUERY_INFORMATION:
    case nt::IRP_MJ_SET_INFORMATION: {
      const bool isSet = request.majorFunction == nt::IRP_MJ_SET_INFORMATION;
      notifier.Record([&] {
        // Only a set request brings data in. The other two record an empty vector, so comparisons
        // do not depend on what their buffer held.
        seen.information.push_back({request.majorFunction, request.informationClass, request.length,
                                    isSet ? request.systemBuffer : std::vector<std::uint8_t>{}});
      });
      if (request.majorFunction == nt::IRP_MJ_QUERY_INFORMATION) {
        std::fill(request.systemBuffer.begin(), request.systemBuffer.end(), kQueryFill);
        request.information = request.length;
      }
      return request.status = nt::STATUS_SUCCESS;
    }
    default:
      return request.status = nt::STATUS_INVALID_DEVICE_REQUEST;
  }
}

nt::NTSTATUS TestPortDriver::Pend(nt::IoRequest& request, std::deque<nt::IoRequest*> Port::*queue, const char* what) {
  Port& port = *request.file->Device().ExtensionAs<Port>();
  // Queued and given its cancel routine under one lock: a thread that takes it from the queue
  // (CompleteRead) must find the routine in place, or know that a cancel has it.
  notifier.Record([&] {
    (port.*queue).push_back(&request);
    CountPending();
    // The routine enters the notifier itself, so the late-cancel path below runs it only after
    // Record has returned.
    request.SetCancelRoutine([this, &port, queue, what](nt::IoRequest& cancelled) {
      notifier.Record([&] {
        auto& pending = port.*queue;
        // Finds nothing if CompleteRead or CompleteWrite took the request first but lost the
        // routine to the cancel. The request is still completed below.
        pending.erase(std::remove(pending.begin(), pending.end(), &cancelled), pending.end());
        CountPending();
        seen.events.push_back(std::string("cancel ") + what + " " + port.name);
      });
      cancelled.Complete(nt::STATUS_CANCELLED);
    });
  });
  // Cancelled before the routine was in place: the routine is ours to run.
  if (request.IsCancelled()) {
    // An empty result means that the canceller has already taken the routine and will complete the
    // request.
    if (nt::CancelRoutine routine = request.SetCancelRoutine({})) routine(request);
  }
  return nt::STATUS_PENDING;
}

nt::NTSTATUS TestPortDriver::Control(Port& port, nt::IoRequest& request) {
  const std::uint32_t code = request.ioControlCode;
  auto& buffer = request.systemBuffer;
  if (code == kEchoControl) {
    // Input and output share the buffer: the input is its own echo.
    notifier.Record([&] { ++seen.echoes; });
    // The shorter length wins: 10 octets in with room for 4 out gives 4.
    request.information = std::min(request.inputBufferLength, request.outputBufferLength);
    return request.status = nt::STATUS_SUCCESS;
  }
  if (code == kWaitingControl) {
    // Recorded before the wait, so a test can tell that the routine has been entered.
    notifier.Record([&] { seen.events.push_back("waiting control " + port.name); });
    notifier.WaitUntil([&] { return controlsReleased_; }, std::chrono::seconds(60));
    return request.status = nt::STATUS_SUCCESS;
  }
  // The device type is in the upper 16 bits: 0x1B0044 gives 0x1B, the serial port. kEchoControl,
  // 0x222000, gives 0x22 and would fail here, which is why our own two codes are handled above.
  if (code >> 16 != nt::FILE_DEVICE_SERIAL_PORT) return request.status = nt::STATUS_INVALID_PARAMETER;
  switch (code) {
    case nt::IOCTL_SERIAL_WAIT_ON_MASK:
      return Pend(request, &Port::waits, "wait");
    case nt::IOCTL_SERIAL_SET_TIMEOUTS:
      if (request.inputBufferLength < nt::SerialTimeouts::kSize) return request.status = nt::STATUS_BUFFER_TOO_SMALL;
      notifier.Record([&] { std::copy_n(buffer.begin(), nt::SerialTimeouts::kSize, port.timeouts.begin()); });
      return request.status = nt::STATUS_SUCCESS;
    case nt::IOCTL_SERIAL_GET_TIMEOUTS:
      if (request.outputBufferLength < nt::SerialTimeouts::kSize) return request.status = nt::STATUS_BUFFER_TOO_SMALL;
      notifier.Record([&] { std::copy(port.timeouts.begin(), port.timeouts.end(), buffer.begin()); });
      request.information = nt::SerialTimeouts::kSize;
      return request.status = nt::STATUS_SUCCESS;
    case nt::IOCTL_SERIAL_GET_MODEMSTATUS:
      if (request.outputBufferLength < 4) return request.status = nt::STATUS_BUFFER_TOO_SMALL;
      // The status is a 32-bit little-endian number. 0x30 fits in the first octet, so the other
      // three stay zero.
      std::fill_n(buffer.begin(), 4, 0);
      buffer[0] = static_cast<std::uint8_t>(kModemStatus);
      request.information = 4;
      return request.status = nt::STATUS_SUCCESS;
    default:
      notifier.Record([&] {
        // The buffer is shared with the output and may be longer than the input, so only the
        // input's octets are kept.
        seen.controls.emplace_back(code, std::vector<std::uint8_t>(buffer.begin(), buffer.begin() + request.inputBufferLength));
      });
      return request.status = nt::STATUS_SUCCESS;
  }
}

// Collects the requests under the notifier and completes them outside it. Matching on the file
// leaves the requests of another handle to the same shared port pending.
void TestPortDriver::CancelAllOf(Port& port, const nt::FileObject* file) {
  std::vector<nt::IoRequest*> ended;
  notifier.Record([&] {
    for (auto* queue : {&port.reads, &port.waits}) {
      for (auto at = queue->begin(); at != queue->end();) {
        if ((*at)->file == file) {
          ended.push_back(*at);
          at = queue->erase(at);
        } else {
          ++at;
        }
      }
    }
    CountPending();
  });
  // A request whose cancel routine is running already is that routine's to complete.
  for (nt::IoRequest* request : ended) {
    if (request->SetCancelRoutine({})) request->Complete(nt::STATUS_CANCELLED);
  }
}

bool TestPortDriver::CompleteRead(std::span<const std::uint8_t> data, nt::NTSTATUS status) {
  nt::IoRequest* read = nullptr;
  notifier.Record([&] {
    // Ports are searched in the order they were made, COM5 first, and the front of the first queue
    // with a read is taken.
    for (const auto& port : ports_) {
      if (port->reads.empty()) continue;
      read = port->reads.front();
      port->reads.pop_front();
      CountPending();
      return;
    }
  });
  if (read == nullptr) return false;
  // A cancel has the routine and will complete the read. The answer is still true, though the data
  // reached nobody.
  if (!read->SetCancelRoutine({})) return true;
  // With 10 octets for a read of 4, 4 are copied; with 2, the read completes short with 2.
  const std::size_t octets = std::min<std::size_t>(data.size(), read->length);
  std::copy_n(data.begin(), octets, read->systemBuffer.begin());
  read->Complete(status, octets);
  return true;
}

void TestPortDriver::HoldWrites() {
  notifier.Record([&] { writesHeld_ = true; });
}

bool TestPortDriver::CompleteWrite(std::optional<std::size_t> octets) {
  nt::IoRequest* write = nullptr;
  notifier.Record([&] {
    for (const auto& port : ports_) {
      if (port->writes.empty()) continue;
      write = port->writes.front();
      port->writes.pop_front();
      return;
    }
  });
  if (write == nullptr) return false;
  // For a held write of 8, no value sends 8, 3 sends 3 and 20 is cut to 8.
  const std::size_t sent = std::min<std::size_t>(octets.value_or(write->length), write->length);
  if (write->SetCancelRoutine({})) write->Complete(nt::STATUS_SUCCESS, sent);
  return true;
}

std::size_t TestPortDriver::HeldWrites() {
  return notifier.Read([&] {
    std::size_t held = 0;
    for (const auto& port : ports_) held += port->writes.size();
    return held;
  });
}

// Counts afresh instead of adjusting by one, because a cancel routine may find its request already
// gone from the queue and a running count would then drift.
void TestPortDriver::CountPending() {
  seen.pendingReads = seen.pendingWaits = 0;
  for (const auto& port : ports_) {
    seen.pendingReads += port->reads.size();
    seen.pendingWaits += port->waits.size();
  }
}

void TestPortDriver::ReleaseCloses() {
  notifier.Record([&] { closesReleased_ = true; });
}

void TestPortDriver::ReleaseControls() {
  notifier.Record([&] { controlsReleased_ = true; });
}

void EndpointFixture::SetUp() {
  // An array and not a literal, because mkdtemp writes the final name over the X's.
  char pattern[] = "/tmp/quenby-endpoint-test-XXXXXX";
  ASSERT_NE(::mkdtemp(pattern), nullptr);
  folder = pattern;
  socketPath = (folder / "run" / "io").string();
  ::setenv("QUENBY_IO_SOCKET", socketPath.c_str(), 1);
  server = std::make_unique<nt::IoEndpointServer>(io, socketPath);
  const std::error_code error = server->Start();
  ASSERT_FALSE(error) << error.message();
}

// The gates open first, so that no dispatch routine is left blocking while the server stops.
void EndpointFixture::TearDown() {
  driver.ReleaseCloses();
  driver.ReleaseControls();
  // Null if SetUp failed before making the server; googletest runs TearDown even then.
  if (server) server->Stop();
  ::unsetenv("QUENBY_IO_SOCKET");
  std::error_code ignored;
  // This overload reports failure through the error code, so a failed removal does not throw out
  // of TearDown.
  std::filesystem::remove_all(folder, ignored);
}

}  // namespace endpoint_test
