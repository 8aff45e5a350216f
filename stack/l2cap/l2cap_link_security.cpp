// Security events of a link, handed over by the HCI level: authentication and encryption
// results, and the controller's questions for a link key or a PIN, which the host answers now
// or later.
//
// Each result also moves the channels that wait for it on the link (authentication, then
// encryption, then the connection request or response). Those channels come with the channel
// layer; today only the link's own part is done: its record flags and the host's key store.
#include "stack/core/host_interface.h"
#include "stack/hci/acl_links.h"
#include "stack/hci/hci_commands.h"
#include "stack/hci/hci_constants.h"
#include "stack/l2cap/l2cap.h"
#include "stack/stack_instance.h"

namespace {

constexpr std::size_t kLinkKeyLength = 16;
constexpr std::size_t kPinBufferLength = 20;
constexpr std::size_t kMaxPinLength = 16;

// Zeroes a secret on the stack; the volatile writes keep the compiler from dropping them.
void WipeSecret(void* secret, std::size_t length) {
  volatile u8* octets = static_cast<volatile u8*>(secret);
  for (std::size_t i = 0; i < length; ++i) octets[i] = 0;
}

}  // namespace

void L2AuthentiCompleted(u16 handle, u8 status) {
  TL2capState& l2 = L2();
  // Some controllers refuse an authentication while the link is still busy with something else
  // (command disallowed); asking again at once gets through, but never endlessly.
  if (status == kStatusCommandDisallowed && l2.AuthenticationRedone < kMaxAuthenticationRetries) {
    l2.AuthenticationRedone++;
    HCI_Authentication_Requested(handle);
    return;
  }
  l2.AuthenticationRedone = 0;
  if (status == kStatusSuccess) {
    ConDeviceAuthenticationChanged(handle, true);
  } else if (status != kStatusCommandTimedOut) {
    // The stored key did not work: forget it, so that the next attempt pairs afresh. (A
    // time-out says nothing about the key: nobody answered.)
    if (const BD_ADDR* address = CH2BD_ADDR(handle)) HsInvalidateLinkKey(address);
  }
}

void L2EncryptionChanged(u16 handle, u8 status, u8 enable) {
  if (status == kStatusSuccess) ConDeviceEncryptionChanged(handle, enable);
}

void L2LinkKeyReq(const BD_ADDR* address) {
  u8 key[kLinkKeyLength] = {};
  const int result = HsProvideLinkKey(address, key);
  L2ReplyToLinkKeyReq(result, address, key);
  WipeSecret(key, sizeof key);
}

void L2ReplyToLinkKeyReq(int result, const BD_ADDR* address, const u8 key[16]) {
  if (address == nullptr) return;
  if (result == kHostAnswerNow && key != nullptr) {
    HCI_Link_Key_Request_Reply(address, key);
  } else if (result == kHostAnswerNo || result == kHostAnswerNow) {
    HCI_Link_Key_Request_Neg_Reply(address);
  }
  // Any other answer: the host is still looking and calls again when it knows.
}

void L2LinkKeyNotification(const BD_ADDR* address, const u8 key[16], u8 keyType) {
  HsLinkKeyNotification(address, key, keyType);
}

void L2PINReq(const BD_ADDR* address) {
  char pin[kPinBufferLength] = {};
  const int result = HsProvidePIN(address, pin);
  // The PIN is at most 16 characters; a host that wrote more or forgot the terminator is cut.
  pin[kMaxPinLength] = '\0';
  if (result == kHostAnswerNow) {
    HCI_PIN_Code_Request_Reply(address, pin);
  } else if (result == kHostAnswerNo) {
    HCI_PIN_Code_Request_Neg_Reply(address);
  }
  // Any other answer: the user is being asked and the host replies itself. The channels on the
  // link would be told here so they can lengthen their time-outs; none exists yet.
  WipeSecret(pin, sizeof pin);
}
