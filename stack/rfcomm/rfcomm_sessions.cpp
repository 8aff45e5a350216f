// Multiplexer records: one per L2CAP channel that carries RFCOMM, kept in SMAnchor, found by
// channel or by remote device, and deleted with everything that hangs on them (data links,
// queued opens, timers) so that every user hears how its link ended.
#include "stack/core/address_helpers.h"
#include "stack/core/stack_frame.h"
#include "stack/core/stack_records.h"
#include "stack/rfcomm/rfcomm_records.h"
#include "stack/stack_instance.h"

#include <cstring>

// Creates, finds and tears down multiplexer records. A new record joins the SMAnchor list, which
// the lookups walk and which decides whether a record counts as alive. Teardown takes the record
// off that list before any user callback runs, then ends its data links, fails its queued opens
// and frees it last.
_TRfSM* NewRFCOMMHandle(u16 psm, u16 lcid) {
  _TRfSM* mux = NewStackRecord<_TRfSM>();
  if (mux == nullptr) {
    TlSetLastError(kRfErrorNoMemory);
    return nullptr;
  }
  mux->bdAddr = InvalidBD_ADDR;
  mux->lcid = lcid;
  mux->psm = psm;
  // Starts at 1 because SendFrame refuses UIH frames on every DLCI but 0 while this is 0.
  mux->mayTransmit = 1;
  InitTimerList(&mux->ackTimers, RfAckTimerExpired);
  DLLEnQ(&Rf().SMAnchor, mux);
  return mux;
}

// Compares pointers without reading through `mux`, so a pointer to a record already freed may be
// passed.
bool MuxAlive(const _TRfSM* mux) {
  if (mux == nullptr) return false;
  for (_TDLLElem* e = Rf().SMAnchor.First(); e != nullptr; e = e->next) {
    if (e == mux) return true;
  }
  return false;
}

void CloseAllDLCIs(_TRfSM* mux, s32 reason) {
  for (u8 dlci = 1; dlci < kRfDlciSlots; ++dlci) {
    _TDLCI* link = mux->dlcis[dlci];
    if (link == nullptr || link->state == kDlciIdle) continue;
    // Copied out first, because DelDLCI removes the record these values are read from.
    const u8 port = link->port;
    RFCOMMCallbacks* callbacks = link->callbacks;
    const BD_ADDR address = mux->bdAddr;
    const bool opening = link->state == kDlciOpening;
    DelDLCI(mux, dlci);
    // A link whose SABM is still unanswered never opened for its user, so it reports Failed; open
    // and closing links report Closed.
    if (opening) {
      callbacks->Failed(port, reason);
    } else {
      callbacks->Closed(port, reason, &address);
    }
  }
}

void ClosePendingConnections(_TRfSM* mux, s32 reason) {
  u32 kept = 0;
  TNextStep failed[kRfMaxNextSteps];
  u32 failedCount = 0;
  for (u32 i = 0; i < mux->nextStepCount; ++i) {
    const TNextStep& step = mux->nextSteps[i];
    // Opens of DLCI 0 stay queued, as do close and negotiate steps; the kept steps move forward in
    // their old order.
    if (step.tag == kStepOpen && step.dlci != 0) {
      failed[failedCount++] = step;
    } else {
      mux->nextSteps[kept++] = step;
    }
  }
  mux->nextStepCount = kept;
  // The users hear of it after the queue is consistent: they may open again from the callback.
  for (u32 i = 0; i < failedCount; ++i) {
    if (failed[i].callbacks != nullptr) failed[i].callbacks->Failed(failed[i].port, reason);
  }
}

void DelRFCOMMHandle(_TRfSM* mux) {
  // Also ends a nested call from a user callback, since the record is unlinked by then.
  if (!MuxAlive(mux)) return;
  TimerClearList(&mux->ackTimers);
  // Unlinked first, so that users called below no longer find it.
  DLLDQ(mux);
  CloseAllDLCIs(mux, kRfReasonMuxDeleted);
  // Takes what CloseAllDLCIs passed over: DLCI 0 and idle links, without telling a user.
  for (u8 dlci = 0; dlci < kRfDlciSlots; ++dlci) {
    if (mux->dlcis[dlci] != nullptr) DelDLCI(mux, dlci);
  }
  ClosePendingConnections(mux, kRfReasonNeverStarted);
  FreeStackRecord(mux);
}

_TRfSM* CID2RFCOMMHandle(u16 lcid) {
  // 0 marks channels still being connected, so it identifies no record.
  if (lcid == 0) return nullptr;
  for (_TDLLElem* e = Rf().SMAnchor.First(); e != nullptr; e = e->next) {
    auto* mux = static_cast<_TRfSM*>(e);
    if (mux->lcid == lcid) return mux;
  }
  return nullptr;
}

_TRfSM* FindMuxByAddress(const BD_ADDR* address, u16 psm) {
  for (_TDLLElem* e = Rf().SMAnchor.First(); e != nullptr; e = e->next) {
    auto* mux = static_cast<_TRfSM*>(e);
    if (std::memcmp(mux->bdAddr.octet, address->octet, 6) == 0 && mux->psm == psm) return mux;
  }
  return nullptr;
}

_TDLCI* FindDLCI(const _TRfSM* mux, u8 dlci) {
  if (mux == nullptr || dlci > kRfHighestDlci) return nullptr;
  return mux->dlcis[dlci];
}

// Gives -1 unless the link is fully open; port 0 is a valid result.
s32 LCIDaDLCI2vCOMMNo(const _TRfSM* mux, u8 dlci) {
  const _TDLCI* link = FindDLCI(mux, dlci);
  return link != nullptr && link->state == kDlciOpen ? link->port : -1;
}

// Counts opens of DLCI 0 too: queued opens for DLCIs 0 and 4 plus a close give 2.
int AnzahlOpenInNS(const _TRfSM* mux) {
  int count = 0;
  for (u32 i = 0; i < mux->nextStepCount; ++i) count += mux->nextSteps[i].tag == kStepOpen ? 1 : 0;
  return count;
}

bool GetAuthentication(const _TRfSM* mux) {
  for (u8 dlci = 1; dlci < kRfDlciSlots; ++dlci) {
    if (mux->dlcis[dlci] != nullptr && mux->dlcis[dlci]->wantAuthentication != 0) return true;
  }
  return false;
}

bool GetEncryption(const _TRfSM* mux) {
  for (u8 dlci = 1; dlci < kRfDlciSlots; ++dlci) {
    if (mux->dlcis[dlci] != nullptr && mux->dlcis[dlci]->wantEncryption != 0) return true;
  }
  return false;
}
