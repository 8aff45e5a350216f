// Security events of a link, handed over by the HCI level: authentication and encryption
// results, and the controller's questions for a link key or a PIN, which the host answers now
// or later. Each result also moves the channels that wait for it on the link: authentication,
// then encryption, then the connection request (ours) or response (to the peer).
#include "stack/core/host_interface.h"
#include "stack/hci/acl_links.h"
#include "stack/hci/hci_commands.h"
#include "stack/hci/hci_constants.h"
#include "stack/l2cap/l2cap.h"
#include "stack/l2cap/l2cap_security.h"
#include "stack/l2cap/l2cap_signalling.h"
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

// The first channel of the link in `state`. Every step below moves the channel it is given out
// of that state (or removes it), so asking again finds the next one.
TUsedCIDs* WaitingChannel(u16 handle, TChannelState state) {
  for (TUsedCIDs* c = FirstCID(); c != nullptr; c = NextCID(c)) {
    if (c->handle == handle && c->state == state) return c;
  }
  return nullptr;
}

void AwaitEncryption(TUsedCIDs* channel) {
  channel->state = ChW4Encryption;
  StartSecurityWait(channel, kSecurityWaitSeconds);
  HCI_SetConEncryption(channel->handle, true);
}

void FailWaitingChannel(TUsedCIDs* channel, int reason) {
  if (channel->outgoing) {
    DelCID(channel, reason, true);
    return;
  }
  SendConnectRsp(channel->handle, channel->connReqId, channel->lcid, channel->rcid, kConnectRefusedSecurity, 0);
  DelCID(channel, reason, false);
}

void Authenticated(TUsedCIDs* channel) {
  if (channel->outgoing) {
    if (WantEncryptionForACLLink(channel->handle)) {
      AwaitEncryption(channel);
    } else {
      SendConnectReq(channel);
    }
    return;
  }
  const BD_ADDR* address = CH2BD_ADDR(channel->handle);
  if (address != nullptr && HsWantEncryptionForServerPorts(address, channel->psm)) {
    AwaitEncryption(channel);
  } else {
    OpenIncomingChannel(channel);
  }
}

void Encrypted(TUsedCIDs* channel) {
  if (channel->outgoing) {
    SendConnectReq(channel);
  } else {
    OpenIncomingChannel(channel);
  }
}

}  // namespace

void AwaitAuthentication(TUsedCIDs* channel) {
  const bool asked = WaitingChannel(channel->handle, ChW4Authentication) != nullptr;
  channel->state = ChW4Authentication;
  StartSecurityWait(channel, kSecurityWaitSeconds);
  if (!asked) HCI_Authentication_Requested(channel->handle);
}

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
  while (TUsedCIDs* channel = WaitingChannel(handle, ChW4Authentication)) {
    if (status == kStatusSuccess) {
      Authenticated(channel);
    } else {
      FailWaitingChannel(channel, kReasonAuthenticationFailed);
    }
  }
}

void L2EncryptionChanged(u16 handle, u8 status, u8 enable) {
  if (status == kStatusSuccess) ConDeviceEncryptionChanged(handle, enable);
  const bool encrypted = status == kStatusSuccess && enable != 0;
  while (TUsedCIDs* channel = WaitingChannel(handle, ChW4Encryption)) {
    if (encrypted) {
      Encrypted(channel);
    } else {
      FailWaitingChannel(channel, kReasonEncryptionFailed);
    }
  }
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
  } else {
    // The user is being asked; the host replies itself. The channels on the link are told so
    // that their users can wait longer, and their own wait starts afresh.
    const u16 handle = BD_ADDR2CH(address);
    for (TUsedCIDs* c = FirstCID(); c != nullptr; c = NextCID(c)) {
      if (c->handle != handle) continue;
      if (c->state == ChW4Authentication) StartSecurityWait(c, kSecurityWaitSeconds);
      c->callbacks.PINPending(c->lcid);
    }
  }
  WipeSecret(pin, sizeof pin);
}
