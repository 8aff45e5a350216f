/*
 * Records what the controller reports so that other threads can wait for it and read it. Connect
 * starts an optional capture, opens the radio and starts the stack; ResetC99 registers the
 * callbacks, which reach their object through CurrentStack().host. Reports are written through
 * notifier.Record and read back through notifier.Read, while questions about the stack's own state
 * go through Enter.
 */
#include "driver/demo/observed_stack.h"

#include <cstdio>
#include <cstring>

#include "platform/host/packet_capture.h"
#include "stack/core/byte_reader.h"
#include "stack/core/stack_buffer.h"
#include "stack/hci/hci_command_queue.h"
#include "stack/hci/hci_constants.h"
#include "stack/hci/hci_events.h"

namespace demo {

namespace {

constexpr std::size_t kEventHeader = 3;  // indicator, code, parameter length

bool Contains(const std::vector<FoundDevice>& devices, const BD_ADDR& address) {
  for (const FoundDevice& device : devices) {
    if (SameAddress(device.address, address)) return true;
  }
  return false;
}

// Inquiry Result: a count, then each field as an array over the responses.
void ParseInquiryResult(TByteReader p, std::vector<FoundDevice>& into) {
  const u8 count = p.U8();
  const u8* addresses = p.Octets(count * 6u);
  const u8* repetitionModes = p.Octets(count);
  // Fields that are not kept must still be read past, or the later arrays would start at the wrong
  // octet.
  p.Octets(count);  // period modes
  const u8* scanModes = p.Octets(count);
  p.Octets(count * 3u);  // classes of device
  const u8* clockOffsets = p.Octets(count * 2u);
  // One check covers all the reads above: a count of 2 needs 28 octets after it, and if they are
  // not there nothing is added.
  if (!p.ok) return;
  for (u8 i = 0; i < count; ++i) {
    FoundDevice device{};
    std::memcpy(device.address.octet, addresses + i * 6, 6);
    device.pageScanRepetitionMode = repetitionModes[i];
    device.pageScanMode = scanModes[i];
    device.clockOffset = ReadLE16(clockOffsets + i * 2);
    if (!Contains(into, device.address)) into.push_back(device);
  }
}

}  // namespace

ObservedStack::ObservedStack(nt::Dispatcher& dispatcher, const std::string& localName)
    : StackHost(dispatcher), label_(localName), captureName_(localName) {
  SetLocalName(localName);
}

// The base destructor runs only after this class's members are gone, too late to stop reports that
// write to them.
ObservedStack::~ObservedStack() { Stop(); }

std::string ObservedStack::Connect(const std::string& endpoint) {
  // A capture that is already running takes precedence over the environment's.
  if (!Capturing()) {
    const std::string path = host::CaptureFileFromEnvironment(captureName_);
    if (!path.empty()) {
      if (std::error_code error = StartCapture(path)) return "capturing to " + path + ": " + error.message();
    }
  }
  if (std::error_code error = Open(endpoint)) return "opening " + endpoint + ": " + error.message();
  Start();
  return {};
}

bool ObservedStack::WaitInside(const std::function<bool()>& condition, std::chrono::milliseconds bound) {
  // Each try enters the stack anew, so reports can get in between tries.
  return nt::PollUntil([&] { return Enter(condition); }, bound);
}

bool ObservedStack::WaitReady(std::chrono::milliseconds bound) {
  return WaitInside([] { return HcGetLocalBD_ADDR(nullptr) && HcGetCommandQueueLen() == 0; }, bound);
}

BD_ADDR ObservedStack::Address() {
  return Enter([] {
    // The call's result is ignored; this preset is what the caller gets when no address was
    // written.
    BD_ADDR address = InvalidBD_ADDR;
    HcGetLocalBD_ADDR(&address);
    return address;
  });
}

bool ObservedStack::HasFound(const BD_ADDR& address) {
  return notifier.Read([&] { return Contains(found, address); });
}

std::vector<FoundDevice> ObservedStack::Found() {
  return notifier.Read([&] { return found; });
}

std::optional<NameReport> ObservedStack::NameOf(const BD_ADDR& address) {
  return notifier.Read([&]() -> std::optional<NameReport> {
    for (const NameReport& report : names) {
      // The earliest report for an address wins. No result means no report yet, while a report
      // without a name means the request failed.
      if (SameAddress(report.address, address)) return report;
    }
    return std::nullopt;
  });
}

int ObservedStack::BasebandDowns() {
  return notifier.Read([&] { return basebandDowns; });
}

// ---- reports from inside the stack ----

ObservedStack& ObservedStack::Current() { return *static_cast<ObservedStack*>(CurrentStack().host); }

void ObservedStack::ResetC99() {
  // Static, because the registration is given a pointer that must outlive this call.
  static const TcbHciMonitoring kMonitoring{&ForwardHCIEvent, &BBActivity, &CommandFailed};
  HcRegisterMonitoringCB(&kMonitoring);
}

void ObservedStack::ForwardHCIEvent(TStackBuffer* event) {
  Current().RecordEvent(TlBufData(event), event->length);
  TlFreeBuf(event);  // the monitor owns what it is handed
}

void ObservedStack::RecordEvent(const u8* data, std::size_t length) {
  if (length < kEventHeader || data[0] != kIndicatorEvent) return;
  // The reader is bounded by the octets really in the buffer, not by the length the event states.
  TByteReader parameters(data + kEventHeader, length - kEventHeader);
  // The stack lock is already held and the notifier's mutex comes second. Entering the stack from
  // inside a Read would reverse that order and could deadlock.
  notifier.Record([&] {
    if (data[1] == kEvInquiryResult) ParseInquiryResult(parameters, found);
    if (data[1] == kEvInquiryComplete) ++inquiryEnds;
  });
}

void ObservedStack::BBActivity(bool /*active*/) {}

void ObservedStack::CommandFailed(u16 opcode, const BD_ADDR* /*address*/, u8 status) {
  ObservedStack& self = Current();
  self.notifier.Record([&] {
    self.failedCommands.push_back({opcode, status});
    // A refused or timed-out inquiry ends without Inquiry Complete from the controller.
    if (opcode == kOpInquiry) ++self.inquiryEnds;
  });
}

void ObservedStack::OnRemoteNameKnown(const BD_ADDR* address, const char* name) {
  // Names are looked up by address, so a report without one could not be found again.
  if (address == nullptr) return;
  notifier.Record([&] {
    names.push_back({*address, name != nullptr ? std::optional<std::string>(name) : std::nullopt});
  });
}

void ObservedStack::OnBasebandDown() {
  // This is a running count: a waiter notes it before acting and then waits for a larger value.
  notifier.Record([&] { ++basebandDowns; });
}

void ObservedStack::OnStackError(int code) {
  notifier.Record([&] { stackErrors.push_back(code); });
}

}  // namespace demo
