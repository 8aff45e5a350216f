// The stack's answer to a channel a remote device opens: the host decides whether to accept,
// refuse or ask the user; an accepted channel may have to authenticate its link first. Until
// the answer is final the peer is told that the request is pending, and the channel waits a
// bounded time.
#include "stack/core/address_helpers.h"
#include "stack/core/stack_frame.h"
#include "stack/hci/acl_links.h"
#include "stack/hci/hci_commands.h"
#include "stack/l2cap/l2cap.h"
#include "stack/l2cap/l2cap_security.h"
#include "stack/l2cap/l2cap_signalling.h"
#include "stack/stack_instance.h"

namespace {

constexpr u16 kPsmSdp = 1;

void Answer(const TUsedCIDs& channel, u16 result, u16 status) {
  SendConnectRsp(channel.handle, channel.connReqId, channel.lcid, channel.rcid, result, status);
}

void Refuse(TUsedCIDs* channel, int reason) {
  Answer(*channel, kConnectRefusedSecurity, 0);
  DelCID(channel, reason, false);
}

bool IsExempt(const BD_ADDR* address) {
  const TL2capState& l2 = L2();
  for (int i = 0; i < l2.ExemptDeviceCount; ++i) {
    if (MiBD_ADDRcmp(&l2.ExemptDevices[i], address) == 0) return true;
  }
  return false;
}

// An accepted incoming channel: authenticated first when the host asks for it, else opened.
void Accept(TUsedCIDs* channel, const BD_ADDR* address) {
  if (!AskAuthenticateLink(address, channel->psm)) {
    OpenIncomingChannel(channel);
    return;
  }
  Answer(*channel, kConnectPending, kPendingAuthentication);
  AwaitAuthentication(channel);
}

}  // namespace

void L2SetAuthenticationExemptDevices(const BD_ADDR* addresses, int count) {
  TL2capState& l2 = L2();
  l2.ExemptDeviceCount = 0;
  if (addresses == nullptr) return;
  for (int i = 0; i < count && l2.ExemptDeviceCount < kMaxAuthenticationExemptDevices; ++i) {
    l2.ExemptDevices[l2.ExemptDeviceCount++] = addresses[i];
  }
}

bool AskAuthenticateLink(const BD_ADDR* address, u16 psm) {
  if (psm == kPsmSdp || IsExempt(address)) return false;
  return HsAskAuthenticateLink(address, psm);
}

void OpenIncomingChannel(TUsedCIDs* channel) {
  Answer(*channel, kConnectSuccess, 0);
  EnterConfigState(channel);
  LP_EmptyConfigureRequest(channel);
}

void L2ConnectIndi(const BD_ADDR* address, u16 lcid, u16 psm, u8 /*identifier*/) {
  TUsedCIDs* channel = FindCID(lcid);
  if (channel == nullptr) return;
  switch (MiAskAcceptCon(address, psm)) {
    case kHostAnswerNow:
      Accept(channel, address);
      break;
    case kHostAnswerPending:
      // The host asks the user and answers with L2AuthorizeDev.
      channel->state = ChW4Authorization;
      Answer(*channel, kConnectPending, kPendingAuthorization);
      StartSecurityWait(channel, kSecurityWaitSeconds);
      break;
    default:
      Refuse(channel, kReasonRefused);
      break;
  }
}

void L2AuthorizeDev(const BD_ADDR* address, u16 psm, bool granted) {
  if (address == nullptr) return;
  TUsedCIDs* channel = FirstCID();
  for (; channel != nullptr; channel = NextCID(channel)) {
    const BD_ADDR* linkAddress = CH2BD_ADDR(channel->handle);
    // Only the question that was asked is answered: that device's channel to that service.
    if (!channel->outgoing && channel->state == ChW4Authorization && channel->psm == psm && linkAddress != nullptr &&
        MiBD_ADDRcmp(linkAddress, address) == 0) {
      break;
    }
  }
  if (channel == nullptr) {
    TlSetLastError(kL2ErrorNoChannelToAuthorize);
    return;
  }
  if (!granted) {
    Refuse(channel, kReasonRefused);
    return;
  }
  const BD_ADDR copy = *address;
  Accept(channel, &copy);
}

void L2SecurityWaitExpired(TUsedCIDs* channel) {
  if (channel->outgoing) {
    DelCID(channel, kReasonRequestTimeout, true);
  } else {
    Refuse(channel, kReasonRequestTimeout);
  }
}
