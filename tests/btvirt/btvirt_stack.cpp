#include "tests/btvirt/btvirt_stack.h"

#include <cstdio>
#include <cstring>
#include <thread>

#include "stack/core/byte_reader.h"
#include "stack/core/stack_buffer.h"
#include "stack/hci/hci_command_queue.h"
#include "stack/hci/hci_constants.h"
#include "stack/hci/hci_events.h"
#include "stack/hci/hci_state.h"
#include "tests/support/btvirt_emulator.h"

namespace {

constexpr std::size_t kEventHeader = 3;  // indicator, code, parameter length

// Inquiry Result: a count, then each field as an array over the responses.
void ParseInquiryResult(TByteReader p, std::vector<FoundDevice>& into) {
  const u8 count = p.U8();
  const u8* addresses = p.Octets(count * 6u);
  const u8* repetitionModes = p.Octets(count);
  p.Octets(count);  // period modes
  const u8* scanModes = p.Octets(count);
  p.Octets(count * 3u);  // classes of device
  const u8* clockOffsets = p.Octets(count * 2u);
  if (!p.ok) return;
  for (u8 i = 0; i < count; ++i) {
    FoundDevice device{};
    std::memcpy(device.address.octet, addresses + i * 6, 6);
    device.pageScanRepetitionMode = repetitionModes[i];
    device.pageScanMode = scanModes[i];
    device.clockOffset = ReadLE16(clockOffsets + i * 2);
    into.push_back(device);
  }
}

}  // namespace

bool SameAddress(const BD_ADDR& a, const BD_ADDR& b) { return std::memcmp(a.octet, b.octet, 6) == 0; }

std::string AddressText(const BD_ADDR& address) {
  char text[18];
  std::snprintf(text, sizeof text, "%02X-%02X-%02X-%02X-%02X-%02X", address.octet[5], address.octet[4],
                address.octet[3], address.octet[2], address.octet[1], address.octet[0]);
  return text;
}

BtvirtStack::BtvirtStack(nt::Dispatcher& dispatcher, const std::string& localName) : StackHost(dispatcher) {
  SetLocalName(localName);
}

BtvirtStack::~BtvirtStack() { Stop(); }

std::string BtvirtStack::Connect() {
  if (std::error_code error = Open(BtvirtEmulator::Endpoint())) return "opening the emulator: " + error.message();
  Start();
  return {};
}

bool BtvirtStack::WaitInside(const std::function<bool()>& condition, std::chrono::milliseconds bound) {
  return testwait::PollUntil([&] { return Enter(condition); }, bound);
}

bool BtvirtStack::WaitReady(std::chrono::milliseconds bound) {
  return WaitInside([] { return HcGetLocalBD_ADDR(nullptr) && HcGetCommandQueueLen() == 0; }, bound);
}

BD_ADDR BtvirtStack::Address() {
  return Enter([] {
    BD_ADDR address = InvalidBD_ADDR;
    HcGetLocalBD_ADDR(&address);
    return address;
  });
}

bool BtvirtStack::HasFound(const BD_ADDR& address) {
  return notifier.Read([&] {
    for (const FoundDevice& device : found) {
      if (SameAddress(device.address, address)) return true;
    }
    return false;
  });
}

std::optional<NameReport> BtvirtStack::NameOf(const BD_ADDR& address) {
  return notifier.Read([&]() -> std::optional<NameReport> {
    for (const NameReport& report : names) {
      if (SameAddress(report.address, address)) return report;
    }
    return std::nullopt;
  });
}

int BtvirtStack::BasebandDowns() {
  return notifier.Read([&] { return basebandDowns; });
}

// ---- reports from inside the stack ----

BtvirtStack& BtvirtStack::Current() { return *static_cast<BtvirtStack*>(CurrentStack().host); }

void BtvirtStack::ResetC99() {
  static const TcbHciMonitoring kMonitoring{&ForwardHCIEvent, &BBActivity, &CommandFailed};
  HcRegisterMonitoringCB(&kMonitoring);
}

void BtvirtStack::ForwardHCIEvent(TStackBuffer* event) {
  Current().RecordEvent(TlBufData(event), event->length);
  TlFreeBuf(event);  // the monitor owns what it is handed
}

void BtvirtStack::RecordEvent(const u8* data, std::size_t length) {
  if (length < kEventHeader || data[0] != kIndicatorEvent) return;
  TByteReader parameters(data + kEventHeader, length - kEventHeader);
  notifier.Record([&] {
    if (data[1] == kEvInquiryResult) ParseInquiryResult(parameters, found);
    if (data[1] == kEvInquiryComplete) ++inquiryCompletes;
  });
}

void BtvirtStack::BBActivity(bool /*active*/) {}

void BtvirtStack::CommandFailed(u16 opcode, const BD_ADDR* /*address*/, u8 status) {
  BtvirtStack& self = Current();
  self.notifier.Record([&] { self.failedCommands.push_back({opcode, status}); });
}

void BtvirtStack::OnRemoteNameKnown(const BD_ADDR* address, const char* name) {
  if (address == nullptr) return;
  notifier.Record([&] {
    names.push_back({*address, name != nullptr ? std::optional<std::string>(name) : std::nullopt});
  });
}

void BtvirtStack::OnBasebandDown() {
  notifier.Record([&] { ++basebandDowns; });
}

void BtvirtStack::OnStackError(int code) {
  notifier.Record([&] { stackErrors.push_back(code); });
}
