// Registrations by PSM, their pending connection requests, and the default callbacks.
#include "stack/l2cap/l2cap_registrations.h"

#include "stack/core/address_helpers.h"
#include "stack/core/stack_frame.h"
#include "stack/core/stack_records.h"
#include "stack/l2cap/l2cap.h"
#include "stack/l2cap/l2cap_signalling.h"
#include "stack/stack_instance.h"

namespace {

_TDLLAnchor& Registrations() { return L2().RegHLAnchor; }

// Empty defaults for the notifications a layer may ignore. With a function in the slot, callers
// such as L2NoConnection can call through the table without a null test.
void NoDisconIndi(u16, int) {}
void NoQoSViolationIndi(const BD_ADDR*) {}
void NoTimeOutIndi(u16, int) {}
void NoNoCon(const BD_ADDR*, int) {}
void NoConEstablished(const BD_ADDR*, u16, u16) {}
void NoConfigCfm(u16, u16, u16, TQoS, u16) {}
void NoDisconnectCfm(u16, u16) {}
void NoPINPending(u16) {}
void NoPacketDone(u16, u16) {}
bool L2DefaultUUIDSupported(const u8*) { return false; }

template <class F>
void Default(F& slot, F fallback) {
  if (slot == nullptr) slot = fallback;
}

// Works on a copy passed by value, so the registering layer's own table keeps its null slots and
// need not outlive the call.
TCBStruct WithDefaults(TCBStruct c) {
  Default(c.ConnectIndi, &L2ConnectIndi);
  Default(c.ConfigIndi, &L2ConfigIndi);
  Default(c.DisconIndi, &NoDisconIndi);
  Default(c.QoSViolationIndi, &NoQoSViolationIndi);
  Default(c.TimeOutIndi, &NoTimeOutIndi);
  Default(c.ReadData, &L2ReadData);
  Default(c.NoCon, &NoNoCon);
  Default(c.ConEstablished, &NoConEstablished);
  Default(c.ConnectCfm, &L2ConnectCfm);
  Default(c.ConfigCfm, &NoConfigCfm);
  Default(c.DisconnectCfm, &NoDisconnectCfm);
  Default(c.DisconIndi2, &L2DisconIndi2);
  Default(c.PINPending, &NoPINPending);
  Default(c.PacketDone, &NoPacketDone);
  Default(c.UUIDSupported, &L2DefaultUUIDSupported);
  return c;
}

TRegHL* First() { return static_cast<TRegHL*>(Registrations().First()); }
TRegHL* Next(TRegHL* r) { return static_cast<TRegHL*>(r->next); }

// Takes the head off the pending list until it is empty, then removes the registration itself.
// Each record is unlinked before it is freed, so the list never points at released memory. The
// requests are dropped without a NoCon call.
void FreeRegistration(TRegHL* registration) {
  while (auto* record = static_cast<TRegHL_BD_ADDR*>(registration->pending.First())) {
    DLLDQ(record);
    FreeStackRecord(record);
  }
  DLLDQ(registration);
  FreeStackRecord(registration);
}

}  // namespace

bool L2RegisterHL(u16 psm, const TCBStruct* callbacks) {
  // One registration per PSM, and PSM 0 counts as one too: lookups return the first match, so a
  // second entry would never be found.
  if (FindRegHL(psm) != nullptr) {
    TlSetLastError(kL2ErrorPsmRegistered);
    return false;
  }
  auto* registration = NewStackRecord<TRegHL>();
  if (registration == nullptr) return false;
  // The pending list must be set up before the registration is queued, because searches by address
  // walk it.
  InitDLLAnchor(&registration->pending);
  registration->psm = psm;
  registration->receiveMtu = kL2DefaultMtu;
  // A null table is accepted and gives a registration made of defaults alone.
  registration->callbacks = WithDefaults(callbacks != nullptr ? *callbacks : TCBStruct{});
  DLLEnQ(&Registrations(), registration);
  return true;
}

bool L2UnregisterResponder(u16 psm) {
  TRegHL* registration = FindRegHL(psm);
  if (registration == nullptr) {
    TlSetLastError(kL2ErrorPsmNotRegistered);
    return false;
  }
  FreeRegistration(registration);
  return true;
}

bool L2UUIDSupported(const u8 uuid[16]) {
  for (TRegHL* r = First(); r != nullptr; r = Next(r)) {
    if (r->callbacks.UUIDSupported(uuid)) return true;
  }
  return false;
}

bool L2SetReceiveMtu(u16 psm, u16 mtu) {
  TRegHL* registration = FindRegHL(psm);
  // Both bounds are inclusive: 48 and 16384 are accepted, 47 and 16385 refused.
  if (registration == nullptr || mtu < kL2MinimumMtu || mtu > kL2LargestReceiveMtu) return false;
  registration->receiveMtu = mtu;
  return true;
}

TRegHL* FindRegHL(u16 psm) {
  for (TRegHL* r = First(); r != nullptr; r = Next(r)) {
    if (r->psm == psm) return r;
  }
  return nullptr;
}

TRegHL* FindRegHLForIncoming(u16 psm) {
  TRegHL* own = FindRegHL(psm);
  // An exact match wins; the registration for PSM 0 is the fallback, and without one the result is
  // null.
  return own != nullptr ? own : FindRegHL(0);
}

// Does not look for an earlier request to the same address: asking twice queues two records, and
// each later counts as one failure to report.
bool AddRegHL_BD_ADDR(TRegHL* registration, const BD_ADDR* address, bool shortTimeout) {
  auto* record = NewStackRecord<TRegHL_BD_ADDR>();
  if (record == nullptr) return false;
  MiBD_ADDRcpy(&record->address, address);
  record->shortTimeout = shortTimeout;
  DLLEnQ(&registration->pending, record);
  return true;
}

TRegHL_BD_ADDR* FindRegHL_BD_ADDR(TRegHL* registration, const BD_ADDR* address) {
  for (auto* r = static_cast<TRegHL_BD_ADDR*>(registration->pending.First()); r != nullptr;
       r = static_cast<TRegHL_BD_ADDR*>(r->next)) {
    if (MiBD_ADDRcmp(&r->address, address) == 0) return r;
  }
  return nullptr;
}

// The search restarts from the head after each removal, so duplicates go too: two records for the
// address return 2, and L2NoConnection then calls NoCon twice. `address` must not point into one
// of these records, since it is read again after a record is freed.
int DelRegHL_BD_ADDR(TRegHL* registration, const BD_ADDR* address) {
  int count = 0;
  while (TRegHL_BD_ADDR* record = FindRegHL_BD_ADDR(registration, address)) {
    DLLDQ(record);
    FreeStackRecord(record);
    ++count;
  }
  return count;
}

void FreeAllRegistrations() {
  if (Registrations().last == nullptr) {  // never initialised
    InitDLLAnchor(&Registrations());
    return;
  }
  while (TRegHL* registration = First()) FreeRegistration(registration);
  // Leaves an empty, usable list, so layers can register again after a reset.
  InitDLLAnchor(&Registrations());
}

// ---- Default callbacks ----

void L2ConfigIndi(u16 lcid, u16 mtu, TQoS flow, u16 /*flushTimeout*/, bool /*noOptions*/) {
  // The peer's values are taken as they are (an MTU below the least is refused by the answer).
  L2CA_ConfigRsp(lcid, mtu, flow);
}

// The callee owns the payload, so even a default that ignores it has to free it or the buffer
// would leak.
void L2ReadData(u16 /*lcid*/, u16 /*length*/, TStackBuffer* buffer) { TlFreeBuf(buffer); }

void L2ConnectCfm(u16 /*lcid*/, u16 result, u16 /*status*/, TUsedCIDs* channel) {
  // A pending result (1) starts nothing; configuration waits for the answer that reports success
  // (0).
  if (result == kConnectSuccess) LP_EmptyConfigureRequest(channel);
}

void L2DisconIndi2(u8 identifier, u16 lcid, u16 reason) {
  TUsedCIDs* channel = FindCID(lcid);
  if (channel == nullptr) return;
  // The response goes out first because it needs the handle and both channel ids from the record
  // that DelCID removes.
  SendDisconnectRsp(channel->handle, identifier, channel->lcid, channel->rcid);
  DelCID(channel, reason, false);
}
