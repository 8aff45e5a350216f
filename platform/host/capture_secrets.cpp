#include "platform/host/capture_secrets.h"

#include <algorithm>
#include <cstring>

#include "stack/hci/hci_constants.h"

namespace host {

namespace {

constexpr std::size_t kCommandParameters = 4;  // indicator, opcode (2), parameter length
constexpr std::size_t kEventParameters = 3;    // indicator, event code, parameter length
constexpr std::size_t kAddressSize = 6;
constexpr std::size_t kLinkKeySize = 16;
constexpr std::size_t kPinCodeSize = 16;
constexpr std::size_t kPinLengthSize = 1;
constexpr std::size_t kKeyCountSize = 1;

// Zeroes `count` octets from `offset`, as many of them as the packet holds.
void ZeroField(u8* packet, std::size_t length, std::size_t offset, std::size_t count) {
  if (offset >= length) return;
  std::memset(packet + offset, 0, std::min(count, length - offset));
}

void WipeCommand(u8* packet, std::size_t length) {
  if (length < kCommandParameters) return;
  const u16 opcode = ReadLE16(packet + 1);
  if (opcode == kOpLinkKeyRequestReply) {
    ZeroField(packet, length, kCommandParameters + kAddressSize, kLinkKeySize);
  } else if (opcode == kOpPinCodeRequestReply) {
    ZeroField(packet, length, kCommandParameters + kAddressSize + kPinLengthSize, kPinCodeSize);
  }
}

void WipeEvent(u8* packet, std::size_t length) {
  if (length < kEventParameters) return;
  const u8 code = packet[1];
  if (code == kEvLinkKeyNotification) {
    ZeroField(packet, length, kEventParameters + kAddressSize, kLinkKeySize);
  } else if (code == kEvReturnLinkKeys && length > kEventParameters) {
    // The count is taken as given; the loop stops at the end of the packet whatever it says.
    const std::size_t keys = packet[kEventParameters];
    constexpr std::size_t kEntrySize = kAddressSize + kLinkKeySize;
    const std::size_t first = kEventParameters + kKeyCountSize;
    for (std::size_t i = 0; i < keys && first + i * kEntrySize < length; ++i) {
      ZeroField(packet, length, first + i * kEntrySize + kAddressSize, kLinkKeySize);
    }
  }
}

}  // namespace

void WipeSecrets(u8* packet, std::size_t length) {
  if (length == 0) return;
  if (packet[0] == kIndicatorCommand) WipeCommand(packet, length);
  if (packet[0] == kIndicatorEvent) WipeEvent(packet, length);
}

}  // namespace host
