// Channel records: making and finding them, their configuration and security-wait timers, the
// states that are entered from several places, and removal with the link's idle rule.
#include "stack/l2cap/l2cap_channels.h"

#include "stack/core/stack_frame.h"
#include "stack/core/stack_records.h"
#include "stack/hci/acl_links.h"
#include "stack/hci/hci_commands.h"
#include "stack/hci/hci_constants.h"
#include "stack/l2cap/l2cap.h"
#include "stack/l2cap/l2cap_security.h"
#include "stack/stack_instance.h"

namespace {

// What a channel timer is for (its `value`).
constexpr u32 kConfigTimer = 0;
constexpr u32 kSecurityWaitTimer = 1;

_TDLLAnchor& Channels() { return L2().UsedCIDsAnchor; }

bool WaitsBeforeOpen(TChannelState state) {
  return state == ChW4ConnectRsp || state == ChW4Authentication || state == ChW4Authorization ||
         state == ChW4Encryption;
}

void ChannelTimerExpired(TTimerHandleStruct* timer) {
  TUsedCIDs* channel = FindCID(static_cast<u16>(timer->id));
  // Timers go with their channel; one whose list is not this channel's belongs to nobody.
  if (channel == nullptr || timer->list != &channel->configTimers) return;
  if (timer->value == kSecurityWaitTimer) {
    L2SecurityWaitExpired(channel);
    return;
  }
  TlSetLastError(kL2ErrorConfigTimeout);
  L2CA_DisconnectReq(channel->lcid);
}

void StopChannelTimer(TUsedCIDs* channel, u32 kind) {
  for (TTimerHandleStruct* t = channel->configTimers.First(); t != nullptr;) {
    TTimerHandleStruct* next = t->next;
    if (t->value == kind) TimerClear(t);
    t = next;
  }
}

void StartChannelTimer(TUsedCIDs* channel, u32 kind, u32 seconds) {
  StopChannelTimer(channel, kind);
  TTimerHandleStruct* timer = NewTimer(&channel->configTimers, seconds);
  if (timer == nullptr) return;  // no memory: the channel waits without a limit
  timer->id = channel->lcid;
  timer->value = kind;
}

void IdleTimerExpired(TTimerHandleStruct* timer) {
  const u16 handle = static_cast<u16>(timer->id);
  if (ACL_LinkIsOpen(handle) && !CHInUse(handle)) HCI_Disconnect(handle, kStatusUserEndedConnection);
}

// A channel that goes before it was open was asked for by one of our users (who waits for
// NoCon) or by the peer (whose channel no user knew yet).
void TellUserOfRemoval(const TUsedCIDs& channel, const BD_ADDR* address, bool wasWaiting, int reason) {
  if (wasWaiting && channel.outgoing) {
    if (address != nullptr) {
      if (TRegHL* own = FindRegHL(channel.psm)) DelRegHL_BD_ADDR(own, address);
      if (TRegHL* any = FindRegHL(0)) DelRegHL_BD_ADDR(any, address);
    }
    BD_ADDR copy = address != nullptr ? *address : InvalidBD_ADDR;
    channel.callbacks.NoCon(&copy, reason);
    return;
  }
  // An incoming channel that fails while it waits is reported like one that was refused at
  // once: by its channel id. Reporting it by address would end whatever else the user runs
  // with that device.
  channel.callbacks.DisconIndi(channel.lcid, reason);
}

}  // namespace

TUsedCIDs* AddCID(u16 handle, u16 psm, bool outgoing, const TCBStruct& callbacks, u16 receiveMtu) {
  const u16 lcid = L2TakeChannelId(L2().ChannelIds);
  if (lcid == 0) return nullptr;
  auto* channel = NewStackRecord<TUsedCIDs>();
  if (channel == nullptr) {
    L2GiveBackChannelId(L2().ChannelIds, lcid);
    return nullptr;
  }
  channel->lcid = lcid;
  channel->handle = handle;
  channel->psm = psm;
  channel->outgoing = outgoing;
  channel->callbacks = callbacks;
  channel->localMTU = receiveMtu;
  channel->peerMTU = kL2DefaultMtu;
  channel->payloadLimit = L2().DefaultPayloadSize;
  channel->flow = L2DefaultFlow();
  channel->peerFlushTimeout = 0xFFFF;
  channel->state = ChClosed;
  InitTimerList(&channel->configTimers, ChannelTimerExpired);
  DLLEnQ(&Channels(), channel);
  return channel;
}

TUsedCIDs* FirstCID() {
  if (Channels().last == nullptr) return nullptr;  // before the first reset
  return static_cast<TUsedCIDs*>(Channels().First());
}

TUsedCIDs* NextCID(const TUsedCIDs* channel) { return static_cast<TUsedCIDs*>(channel->next); }

TUsedCIDs* FindCID(u16 lcid) {
  for (TUsedCIDs* c = FirstCID(); c != nullptr; c = NextCID(c)) {
    if (c->lcid == lcid) return c;
  }
  return nullptr;
}

TUsedCIDs* FindCIDOnLink(u16 handle, u16 lcid) {
  TUsedCIDs* channel = FindCID(lcid);
  return channel != nullptr && channel->handle == handle ? channel : nullptr;
}

TUsedCIDs* FindRcidOnLink(u16 handle, u16 rcid) {
  for (TUsedCIDs* c = FirstCID(); c != nullptr; c = NextCID(c)) {
    if (c->handle == handle && c->rcid == rcid && rcid != 0) return c;
  }
  return nullptr;
}

int RemoteChannelsOnLink(u16 handle) {
  int count = 0;
  for (TUsedCIDs* c = FirstCID(); c != nullptr; c = NextCID(c)) {
    if (c->handle == handle && !c->outgoing) ++count;
  }
  return count;
}

void DelCID(TUsedCIDs* channel, int reason, bool disconnectNow) {
  DelCIDOfDevice(channel, reason, disconnectNow, CH2BD_ADDR(channel->handle));
}

void DelCIDOfDevice(TUsedCIDs* channel, int reason, bool disconnectNow, const BD_ADDR* address) {
  const bool wasDisconnecting = channel->state == ChW4DisconnectRsp;
  const bool wasWaiting = WaitsBeforeOpen(channel->state);
  TimerClearList(&channel->configTimers);
  DelIDsOfChannel(channel->lcid);
  channel->pendingId = 0;
  L2ReassemblyAbort(channel->reassembly);
  const u16 handle = channel->handle;
  BD_ADDR linkAddress = address != nullptr ? *address : InvalidBD_ADDR;

  // Unlinked first: a user who is told may open a new channel, which must not find this one
  // (and may have its id).
  DLLDQ(channel);
  L2GiveBackChannelId(L2().ChannelIds, channel->lcid);
  TellUserOfRemoval(*channel, address != nullptr ? &linkAddress : nullptr, wasWaiting, reason);

  if (ACL_LinkIsOpen(handle) && !CHInUse(handle)) {
    if (wasDisconnecting || disconnectNow) {
      HCI_Disconnect(handle, kStatusUserEndedConnection);
    } else {
      StartIdleTimer(handle);
    }
  }
  FreeStackRecord(channel);
}

void FreeAllChannels() {
  L2ClearChannelIds(L2().ChannelIds);
  if (Channels().last == nullptr) {
    InitDLLAnchor(&Channels());
    return;
  }
  while (TUsedCIDs* channel = FirstCID()) {
    TimerClearList(&channel->configTimers);
    L2ReassemblyAbort(channel->reassembly);
    DLLDQ(channel);
    FreeStackRecord(channel);
  }
  InitDLLAnchor(&Channels());
}

void EnterConfigState(TUsedCIDs* channel) {
  channel->state = ChConfig;
  StopChannelTimer(channel, kSecurityWaitTimer);
  StopChannelTimer(channel, kConfigTimer);
  StartChannelTimer(channel, kConfigTimer, kConfigSeconds);
}

void EnterOpenState(TUsedCIDs* channel) {
  channel->ourConfigAccepted = false;
  channel->peerConfigAccepted = false;
  channel->state = ChOpen;
  StopChannelTimer(channel, kConfigTimer);
  if (channel->reconfiguring) {
    channel->reconfiguring = false;
    return;
  }
  const BD_ADDR* address = CH2BD_ADDR(channel->handle);
  BD_ADDR copy = address != nullptr ? *address : InvalidBD_ADDR;
  channel->callbacks.ConEstablished(&copy, channel->lcid, channel->psm);
}

void StartSecurityWait(TUsedCIDs* channel, u32 seconds) {
  StopChannelTimer(channel, kSecurityWaitTimer);
  StartChannelTimer(channel, kSecurityWaitTimer, seconds);
}

void StopSecurityWait(TUsedCIDs* channel) { StopChannelTimer(channel, kSecurityWaitTimer); }

void StartIdleTimer(u16 handle) {
  StopIdleTimer(handle);
  TTimerHandleStruct* timer = NewTimer(&L2().IdleACLTimers, kIdleLinkSeconds);
  if (timer != nullptr) timer->id = handle;
}

void StopIdleTimer(u16 handle) { TimerClearID(&L2().IdleACLTimers, handle); }

bool CHInUse(u16 handle) {
  for (TUsedCIDs* c = FirstCID(); c != nullptr; c = NextCID(c)) {
    if (c->handle == handle) return true;
  }
  return false;
}

bool L2ConActiveWithShortTO() {
  bool any = false;
  for (TUsedCIDs* c = FirstCID(); c != nullptr; c = NextCID(c)) {
    if (c->state == ChClosed) continue;
    if (!c->shortTimeout) return false;
    any = true;
  }
  return any;
}

// The idle timers' routine is installed by the module reset.
void InitIdleTimers() { InitTimerList(&L2().IdleACLTimers, IdleTimerExpired); }
