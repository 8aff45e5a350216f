// The layer and its links: module reset and shutdown, a link coming up (the channels that waited
// for it start), a link that could not be made (their requests fail), a link gone and the
// controller reset (every channel on it goes).
#include "stack/core/stack_frame.h"
#include "stack/hci/acl_links.h"
#include "stack/hci/hci_commands.h"
#include "stack/hci/hci_constants.h"
#include "stack/l2cap/l2cap.h"
#include "stack/l2cap/l2cap_security.h"
#include "stack/l2cap/l2cap_signalling.h"
#include "stack/stack_instance.h"

namespace {

TRegHL* FirstRegistration() { return static_cast<TRegHL*>(L2().RegHLAnchor.First()); }
TRegHL* NextRegistration(TRegHL* r) { return static_cast<TRegHL*>(r->next); }

// Starts the channel of a registration's pending request for the link's device: it
// authenticates the link first when a user asked for that (or for encryption), else asks the
// peer at once.
bool StartWaitingChannel(TRegHL* registration, u16 handle, const BD_ADDR* address) {
  TRegHL_BD_ADDR* request = FindRegHL_BD_ADDR(registration, address);
  if (request == nullptr) return false;
  const bool shortTimeout = request->shortTimeout;
  const u16 psm = registration->psm != 0 ? registration->psm : registration->requestedPsm;
  // The requests are served now, whatever comes of them; a request left behind would start a
  // second channel when the next link to the device comes up.
  DelRegHL_BD_ADDR(registration, address);
  TUsedCIDs* channel = AddCID(handle, psm, true, registration->callbacks, registration->receiveMtu);
  if (channel == nullptr) {
    TlSetLastError(kL2ErrorNoChannelRecord);
    BD_ADDR copy = *address;
    registration->callbacks.NoCon(&copy, kStatusRejectedLimitedResources);
    return false;
  }
  channel->shortTimeout = shortTimeout;
  // Encryption needs the link key that authentication gives: asking for it alone authenticates
  // the link first.
  if (WantAuthenticationForACLLink(handle) || WantEncryptionForACLLink(handle)) {
    AwaitAuthentication(channel);
  } else {
    SendConnectReq(channel);
  }
  return true;
}

}  // namespace

void ResetL2CAP() {
  TL2capState& l2 = L2();
  FreeAllChannels();
  FreeAllRegistrations();
  L2DropAllSignallingFrames();
  if (l2.IdleACLTimers.last != nullptr) TimerClearList(&l2.IdleACLTimers);
  l2.DefaultPacketType = kDefaultPacketType;
  l2.DefaultPayloadSize = kDefaultPayloadSize;
  l2.AuthenticationRedone = 0;
  InitIdleTimers();
  L2ResetRequests(L2TimerExpired);
}

void ShutdownL2CAP() {
  if (L2().IdleACLTimers.last != nullptr) TimerClearList(&L2().IdleACLTimers);
  L2ShutdownRequests();
  FreeAllChannels();
  FreeAllRegistrations();
  L2DropAllSignallingFrames();
}

void L2SetPacketType(u16 packetType) { L2().DefaultPacketType = packetType; }

bool L2CAP_ConnectReq2(u16 handle, bool openChannels) {
  StopIdleTimer(handle);
  if (!openChannels) {
    // A link the remote device created: only give it our packet types.
    HCI_Change_Packet_Type(handle, L2().DefaultPacketType);
    return true;
  }
  const BD_ADDR* linkAddress = CH2BD_ADDR(handle);
  if (linkAddress == nullptr) return false;
  const BD_ADDR address = *linkAddress;
  bool started = false;
  for (TRegHL* r = FirstRegistration(); r != nullptr; r = NextRegistration(r)) {
    if (StartWaitingChannel(r, handle, &address)) started = true;
  }
  return started;
}

void L2NoConnection(const BD_ADDR* address, int reason) {
  if (address == nullptr) return;
  const BD_ADDR copy = *address;
  for (TRegHL* r = FirstRegistration(); r != nullptr; r = NextRegistration(r)) {
    // Every request fails; one the user makes again while being told waits for the next link.
    for (int failed = DelRegHL_BD_ADDR(r, &copy); failed > 0; --failed) {
      BD_ADDR told = copy;
      r->callbacks.NoCon(&told, reason);
    }
  }
}

void L2Disconnection(u16 handle, int reason) {
  for (TUsedCIDs* c = FirstCID(); c != nullptr;) {
    TUsedCIDs* next = NextCID(c);
    if (c->handle == handle) {
      DelCID(c, reason, false);
      next = FirstCID();  // a user told of the loss may have changed the list
    }
    c = next;
  }
  StopIdleTimer(handle);
  L2DropSignallingFrame(handle);
}

void L2TotalDisconnection() {
  // The link records go first, so that no channel's removal tries to take its link down; the
  // users are still told the device each channel was with.
  while (TUsedCIDs* channel = FirstCID()) {
    const BD_ADDR* known = CH2BD_ADDR(channel->handle);
    const BD_ADDR address = known != nullptr ? *known : InvalidBD_ADDR;
    ClearOneConDevice(channel->handle);
    DelCIDOfDevice(channel, kReasonControllerReset, false, known != nullptr ? &address : nullptr);
  }
  L2DropAllSignallingFrames();
}
