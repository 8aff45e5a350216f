// DriverHost: opening and closing the radio, and what a radio lost while it runs does.
#include "driver/host/driver_host.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <thread>

#include "platform/nt/lower_port_map.h"
#include "platform/nt/major_function.h"
#include "platform/nt/serial_requests.h"
#include "platform/registry/store.h"
#include "stack/hci/hci_command_queue.h"
#include "stack/hci/hci_commands.h"
#include "stack/hci/hci_events.h"
#include "stack/l2cap/l2cap.h"

namespace driver {

nt::NTSTATUS DriverHost::OpenRadio(std::string* reason) {
  std::lock_guard<std::mutex> guard(radioMutex_);
  if (radioOpen_.load()) return nt::STATUS_SUCCESS;
  const std::string name = "\\DosDevices\\COM" + std::to_string(lowerPortNumber_);
  std::string why;
  if (!nt::NT_SUCCESS(OpenByName(store_, name, &why))) {
    if (reason != nullptr) *reason = "the radio's port " + name + " cannot be opened: " + why;
    return nt::STATUS_UNSUCCESSFUL;
  }
  // From here on a failure of the line is the start-up's to tell, not a lost radio's.
  startupNotifier_.Record([&] { startup_ = StartupProgress{}; });
  watchingStartup_.store(true);
  if (const nt::NTSTATUS prepared = PrepareLowerPort(&why); !nt::NT_SUCCESS(prepared)) {
    watchingStartup_.store(false);
    Port().Close();
    if (reason != nullptr) *reason = "the radio's port " + name + " cannot be prepared: " + why;
    return nt::STATUS_UNSUCCESSFUL;
  }
  // The port opened through its mapping, so the mapping is there to name the line in reports.
  nt::LowerPortTarget target;
  const std::string line = nt::NT_SUCCESS(nt::LookUpLowerPort(store_, name, target, why)) ? target.endpoint : name;
  {
    std::lock_guard<std::mutex> nameGuard(settingsMutex_);
    radioEndpoint_ = name;
    radioLine_ = line;
  }
  std::this_thread::sleep_for(SettleTime());
  Enter([&] {
    unansweredInARow_ = 0;
    events_.Forget();
  });
  Start();
  StartController();
  const std::string notUp = AwaitController(line);
  if (!notUp.empty()) {
    Port().SendRequest(nt::IRP_MJ_CLEANUP);
    Stop();
    watchingStartup_.store(false);  // only now: the line's last failures were the start-up's
    if (reason != nullptr) *reason = notUp;
    return nt::STATUS_UNSUCCESSFUL;
  }
  watchingStartup_.store(false);
  for (int poll = 0; poll < timings_.queuePolls && !CommandQueueEmpty(); ++poll) {
    std::this_thread::sleep_for(timings_.queuePoll);
  }
  radioOpen_.store(true);
  return nt::STATUS_SUCCESS;
}

// How long the radio's line settles after it was prepared: the mapping's SettleTime when the
// store gives one, else the driver's own. The longest a store may ask for is a minute.
std::chrono::milliseconds DriverHost::SettleTime() {
  constexpr std::uint32_t kLongestSettle = 60000;
  registry::KeyPath key;
  std::uint32_t milliseconds = 0;
  const std::string path = std::string(nt::kLowerPortsKey) + "\\COM" + std::to_string(lowerPortNumber_);
  if (registry::ParseNtPath(path, key) != registry::Status::Success ||
      store_.GetDword(key, nt::kLowerPortSettleTimeValue, milliseconds) != registry::Status::Success) {
    return timings_.settle;
  }
  return std::chrono::milliseconds(std::min(milliseconds, kLongestSettle));
}

// The five requests that prepare the port, in their order. Set time-outs, set line control and
// set DTR must succeed; the hand-flow pair only adjusts what the port has.
nt::NTSTATUS DriverHost::PrepareLowerPort(std::string* reason) {
  std::uint32_t information = 0;
  std::array<std::uint8_t, nt::SerialTimeouts::kSize> timeouts{};
  nt::EncodeTimeouts(nt::SerialTimeouts{}, timeouts);
  nt::NTSTATUS status = Port().DeviceControl(nt::IOCTL_SERIAL_SET_TIMEOUTS, timeouts, {}, information, reason);
  if (!nt::NT_SUCCESS(status)) return status;

  std::array<std::uint8_t, nt::SerialLineControl::kSize> line{};
  nt::EncodeLineControl(nt::SerialLineControl{nt::STOP_BIT_1, nt::NO_PARITY, 8}, line);
  status = Port().DeviceControl(nt::IOCTL_SERIAL_SET_LINE_CONTROL, line, {}, information, reason);
  if (!nt::NT_SUCCESS(status)) return status;

  std::array<std::uint8_t, nt::SerialHandFlow::kSize> handFlowBytes{};
  nt::SerialHandFlow handFlow{};
  if (nt::NT_SUCCESS(Port().DeviceControl(nt::IOCTL_SERIAL_GET_HANDFLOW, {}, handFlowBytes, information))) {
    if (auto current = nt::DecodeHandFlow(handFlowBytes)) handFlow = *current;
  }
  handFlow.controlHandShake = nt::SERIAL_DTR_CONTROL | nt::SERIAL_CTS_HANDSHAKE;  // 0x09
  handFlow.flowReplace = nt::SERIAL_RTS_HANDSHAKE;                                // 0x80
  nt::EncodeHandFlow(handFlow, handFlowBytes);
  Port().DeviceControl(nt::IOCTL_SERIAL_SET_HANDFLOW, handFlowBytes, {}, information);

  return Port().DeviceControl(nt::IOCTL_SERIAL_SET_DTR, {}, {}, information, reason);
}

// What follows the stack's start: the settings of the service key that reach the controller
// and the stack, read afresh each time the radio opens.
void DriverHost::StartController() {
  registry::KeyPath key;
  std::optional<std::uint32_t> packetType;
  std::optional<std::string> localName;
  if (registry::ParseNtPath(serviceKeyPath_, key) == registry::Status::Success) {
    std::uint32_t number = 0;
    if (store_.GetDword(key, "PacketType", number) == registry::Status::Success) packetType = number;
    std::string name;
    if (store_.GetString(key, "LocalName", name) == registry::Status::Success) {
      localName = name.substr(0, kLocalNameSize - 1);
    }
  }
  if (localName) {
    std::lock_guard<std::mutex> guard(settingsMutex_);
    std::memset(localName_, 0, sizeof localName_);
    std::memcpy(localName_, localName->data(), localName->size());
  }
  if (localName) StackHost::SetLocalName(*localName);
  const bool forceMaster = forceMaster_.load();
  Enter([&] {
    HCI_Write_Class_of_Device(kClassOfDevice);
    if (packetType) L2SetPacketType(static_cast<u16>(*packetType & 0xFFFF));
    if (localName && !localName->empty()) HCI_Change_Local_Name(localName->c_str());
    HcSetForceBeingMaster(forceMaster);
    HCI_Read_Revision_Information();
  });
}

bool DriverHost::CommandQueueEmpty() {
  return Enter([] { return HcGetCommandQueueLen() == 0; });
}

void DriverHost::CloseRadio(bool lost) {
  std::lock_guard<std::mutex> guard(radioMutex_);
  if (!radioOpen_.load()) return;
  if (!lost) EndLinksBeforeClosing();
  Enter([&] {
    if (ports_ != nullptr) {
      for (HostPort* port : ports_->Ports()) {
        port->InvalidateSDPRecords();
        if (lost) port->RadioLost();
      }
    }
    events_.Forget();
  });
  // The clean-up request ends the pending read; Stop then stops the lower transport, releases
  // the port and shuts the stack down.
  Port().SendRequest(nt::IRP_MJ_CLEANUP);
  Stop();
  radioOpen_.store(false);
}

// A peer left with a link this side forgot keeps it, and refuses the next connection. The
// stack's own closes go first: a port's multiplexer sends its DISC and then disconnects its
// channel, and is given the time for that rather than being cut short. Whatever remains then is
// ended from here, channels before links. A peer or controller that never answers holds each
// step only for its bound; the radio closes regardless.
void DriverHost::EndLinksBeforeClosing() {
  const auto waitWhile = [this](std::chrono::milliseconds bound, bool (*stillGoing)()) {
    const auto end = std::chrono::steady_clock::now() + bound;
    while (Enter(stillGoing) && std::chrono::steady_clock::now() < end) {
      std::this_thread::sleep_for(timings_.closePoll);
    }
  };
  waitWhile(timings_.ownCloses, L2ChannelsRemain);
  waitWhile(timings_.channelAnswers, L2DisconnectAllChannels);
  waitWhile(timings_.linksGone, L2DisconnectAllLinks);
}

std::string DriverHost::RadioEndpoint() const {
  std::lock_guard<std::mutex> guard(settingsMutex_);
  return radioEndpoint_;
}

// A read or write the line failed. While the radio starts, the start-up tells of it; a running
// radio is lost. Runs on the dispatcher.
void DriverHost::LowerPortFailed(nt::LowerSerialPort::Direction direction, const std::error_code& error) {
  const std::string operation = direction == nt::LowerSerialPort::Direction::Read ? "a read" : "a write";
  if (watchingStartup_.load()) {
    startupNotifier_.Record([&] {
      if (startup_.lineFailure.empty()) startup_.lineFailure = operation + " on its line failed (" + error.message() + ")";
    });
    return;
  }
  std::string line;
  {
    std::lock_guard<std::mutex> guard(settingsMutex_);
    line = radioLine_;
  }
  RadioLostFor(operation + " on the radio's line " + line + " failed (" + error.message() + ")");
}

// The radio is closed so that the next port open finds it closed and opens it again. Closing
// waits for the port's completions, which run on the dispatcher, and enters the stack: it
// happens on a thread of its own.
void DriverHost::RadioLostFor(const std::string& why) {
  std::lock_guard<std::mutex> guard(closerMutex_);
  if (closing_.load()) return;
  if (closer_.joinable()) closer_.join();  // the last one has finished: closing_ is clear
  closing_.store(true);
  const std::string line = why + "; closing the radio";
  if (report_) {
    report_(line);
  } else {
    std::fprintf(stderr, "quenby: %s\n", line.c_str());
  }
  closer_ = std::thread([this] {
    CloseRadio(true);
    closing_.store(false);
  });
}

}  // namespace driver
