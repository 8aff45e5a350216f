/*
 * Condenses what the HCI monitoring callbacks report into one Observed record that the program can
 * copy or wait on. The callbacks run inside the stack, find their object through
 * CurrentStack().host, update the record under mutex_ and signal changed_. Waiting code enters the
 * stack to test its condition and sleeps on changed_ between tests.
 */
#include "driver/demo/demo_stack.h"

#include <algorithm>
#include <cstdio>

#include "stack/core/address_helpers.h"
#include "stack/core/byte_reader.h"
#include "stack/hci/hci_command_queue.h"
#include "stack/hci/hci_constants.h"
#include "stack/hci/hci_events.h"

namespace demo {

std::string FormatAddress(const BD_ADDR& address) {
  // Six pairs of digits, five dashes and the closing zero make 18.
  char text[18];
  std::snprintf(text, sizeof text, "%02X-%02X-%02X-%02X-%02X-%02X", address.octet[5], address.octet[4],
                address.octet[3], address.octet[2], address.octet[1], address.octet[0]);
  return text;
}

DemoStack::DemoStack(nt::Dispatcher& dispatcher, std::string label)
    : host::StackHost(dispatcher), label_(std::move(label)) {}

bool DemoStack::WaitUntil(const std::function<bool()>& condition, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    // mutex_ is not held here: the callbacks take it while inside the stack, so taking the two in
    // the opposite order could deadlock.
    if (Enter([&] { return condition(); })) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::unique_lock<std::mutex> lock(mutex_);
    // A signal sent between the test and this wait is missed, and stack state can change without
    // one, so the condition is tested again after at most 20 ms.
    changed_.wait_for(lock, std::chrono::milliseconds(20));
  }
}

bool DemoStack::ControllerReady() {
  BD_ADDR address;
  return HcGetLocalBD_ADDR(&address) && HcGetCommandQueueLen() == 0 && Hci().CQueueStatus == 0;
}

DemoStack::Observed DemoStack::Snapshot() {
  std::lock_guard<std::mutex> lock(mutex_);
  return observed_;
}

void DemoStack::ForgetInquiry() {
  std::lock_guard<std::mutex> lock(mutex_);
  // Names, failures and baseband downs stay. Clear before starting another inquiry, or the old end
  // flag satisfies the next wait at once.
  observed_.devices.clear();
  observed_.inquiryEnded = false;
}

DemoStack& DemoStack::Current() { return static_cast<DemoStack&>(*CurrentStack().host); }

void DemoStack::ResetC99() {
  // Static, so the pointer handed over stays valid after this call.
  static const TcbHciMonitoring kCallbacks{ForwardHCIEvent, BBActivity, CommandFailed};
  HcRegisterMonitoringCB(&kCallbacks);
}

void DemoStack::ForwardHCIEvent(TStackBuffer* event) {
  // The buffer holds the indicator, the event code, the parameter length and the parameters.
  const u8* data = TlBufData(event);
  if (event->length >= 3) {
    const u8 code = data[1];
    // The stated length is capped by what the buffer holds: 10 octets with a stated 255 give 7.
    const std::size_t length = std::min<std::size_t>(data[2], event->length - 3u);
    if (code == kEvInquiryResult) Current().RecordInquiryResult(data + 3, length);
    if (code == kEvInquiryComplete) {
      DemoStack& self = Current();
      std::lock_guard<std::mutex> lock(self.mutex_);
      self.observed_.inquiryEnded = true;
      self.changed_.notify_all();
    }
  }
  TlFreeBuf(event);
}

void DemoStack::RecordInquiryResult(const u8* parameters, std::size_t length) {
  // Each field is an array over the responses: all addresses, then all repetition modes, ...
  TByteReader reader(parameters, length);
  const std::size_t n = reader.U8();
  // A response takes 14 octets over all arrays. With n = 2 the addresses start at 0 and 6, the
  // repetition modes at 12, the scan modes at 16 and the clock offsets at 24, 28 octets in all.
  if (!reader.HasRoom(n * 14)) return;
  const u8* p = parameters + 1;
  std::lock_guard<std::mutex> lock(mutex_);
  for (std::size_t i = 0; i < n; ++i) {
    FoundDevice device{};
    std::copy(p + 6 * i, p + 6 * i + 6, device.address.octet);
    device.pageScanRepetitionMode = p[6 * n + i];
    device.pageScanMode = p[8 * n + i];
    device.clockOffset = ReadLE16(p + 12 * n + 2 * i);
    bool known = false;
    // A controller may report a device more than once in an inquiry; the first report is kept.
    for (const FoundDevice& d : observed_.devices) known |= MiBD_ADDRcmp(&d.address, &device.address) == 0;
    if (!known) observed_.devices.push_back(device);
  }
  changed_.notify_all();
}

void DemoStack::BBActivity(bool) {}

void DemoStack::CommandFailed(u16 opcode, const BD_ADDR* address, u8 status) {
  DemoStack& self = Current();
  char text[80];
  std::snprintf(text, sizeof text, "command 0x%04X for %s failed with status 0x%02X", opcode,
                FormatAddress(*address).c_str(), status);
  std::lock_guard<std::mutex> lock(self.mutex_);
  self.observed_.failures.push_back(text);
  // A failed inquiry brings no Inquiry Complete, so without this a waiter would run to its limit.
  if (opcode == kOpInquiry) self.observed_.inquiryEnded = true;
  self.changed_.notify_all();
}

void DemoStack::OnRemoteNameKnown(const BD_ADDR* address, const char* name) {
  std::lock_guard<std::mutex> lock(mutex_);
  observed_.names.emplace_back(*address, name != nullptr ? name : "");
  changed_.notify_all();
}

void DemoStack::OnBasebandDown() {
  std::lock_guard<std::mutex> lock(mutex_);
  observed_.basebandDowns++;
  changed_.notify_all();
}

}  // namespace demo
