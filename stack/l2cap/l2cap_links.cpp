// The link-level part of L2CAP: what happens when an ACL link comes up or goes away, when a
// packet has been written or received, and the module's reset and shutdown.
//
// Channels, registrations and signalling arrive with the channel layer. Until then no channel
// exists: received ACL data has no receiver and is dropped, packet completions have no channel
// to be reported to, a link that comes up has no waiting channel to open, and the channel
// questions of the command queue (channels in use, short time-outs) are answered with "none".
#include "stack/core/stack_buffer.h"
#include "stack/core/timer_list.h"
#include "stack/hci/acl_links.h"
#include "stack/hci/hci_commands.h"
#include "stack/hci/hci_constants.h"
#include "stack/l2cap/l2cap.h"
#include "stack/stack_instance.h"

namespace {

constexpr u16 kDefaultPayloadSize = 545;

// Packet completions carry a cookie: 0 and 1 are not channels (commands, the control channel's
// raw packets); every other value is the local channel id of the sender.
constexpr u16 kFirstChannelCookie = 2;

// An idle link (no channel left on it) is taken down when its timer expires, provided it is
// still open and still unused then.
void L2IdleTimerExpired(TTimerHandleStruct* timer) {
  const u16 handle = static_cast<u16>(timer->id);
  if (ACL_LinkIsOpen(handle) && !CHInUse(handle)) HCI_Disconnect(handle, kStatusUserEndedConnection);
}

void StopIdleTimer(u16 handle) { TimerClearID(&L2().IdleACLTimers, handle); }

}  // namespace

void ResetL2CAP() {
  TL2capState& l2 = L2();
  l2.DefaultPacketType = kDefaultPacketType;
  l2.DefaultPayloadSize = kDefaultPayloadSize;
  l2.AuthenticationRedone = 0;
  InitTimerList(&l2.IdleACLTimers, L2IdleTimerExpired);
  // No channel exists yet whose request could time out; a request simply ends.
  L2ResetRequests(nullptr);
}

void ShutdownL2CAP() {
  TimerClearList(&L2().IdleACLTimers);
  L2ShutdownRequests();
}

void L2SetPacketType(u16 packetType) { L2().DefaultPacketType = packetType; }

void L2CAP_IncomingPacket(TStackBuffer* buffer) {
  // No channel exists that could receive the data.
  TlFreeBuf(buffer);
}

void L2PacketDone(u16 /*handle*/, u16 cookie, u16 /*tag*/) {
  if (cookie < kFirstChannelCookie) return;
  // The cookie names a channel; none exists yet, so there is nobody to tell.
}

bool L2CAP_ConnectReq2(u16 handle, bool openChannels) {
  StopIdleTimer(handle);
  if (!openChannels) {
    // A link the remote device created: only give it our packet types.
    HCI_Change_Packet_Type(handle, L2().DefaultPacketType);
    return true;
  }
  // No channel waits for the link yet, so none is started.
  return false;
}

void L2NoConnection(const BD_ADDR* /*address*/, int /*reason*/) {
  // No registration holds a pending request for the address yet.
}

void L2Disconnection(u16 handle, int /*reason*/) {
  // No channel can be on the link yet; what is left is the link's idle timer.
  StopIdleTimer(handle);
}

void L2TotalDisconnection() {
  // The controller was reset: there is no channel yet whose link record must go with it.
}

bool L2ConActiveWithShortTO() { return false; }

bool CHInUse(u16 /*handle*/) { return false; }
