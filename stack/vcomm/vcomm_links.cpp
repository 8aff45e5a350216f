// The links of the ports: opening one to a remote server channel, listening on a server channel
// of our own, closing, writing one frame at a time, and what RFCOMM reports about each link.
#include <algorithm>
#include <cstring>

#include "stack/core/stack_frame.h"
#include "stack/l2cap/l2cap_registrations.h"
#include "stack/vcomm/vcomm.h"

namespace {

// A written frame: room for the RFCOMM, L2CAP and ACL headers in front, one spare octet behind.
constexpr u16 kWriteStart = 20;
constexpr u16 kWriteSpare = 2;

}  // namespace

bool HtCreateCon(u8 port, const BD_ADDR* address, u16 psm, u8 serverChannel, u16 packetType,
                 u8 pageScanRepetitionMode, u8 pageScanMode, u8 allowRoleSwitch, bool authentication, bool encryption) {
  if (port == kControlPort) {
    CiCreateCon();
    return true;
  }
  TvCOMM* added = AddvCOMM(port, vCOMMConnecting, nullptr);
  if (added == nullptr) return false;
  added->openedHere = 1;
  _TDLCI* link = RfCreateCon(port, address, psm, serverChannel, packetType, pageScanRepetitionMode, pageScanMode,
                             allowRoleSwitch, authentication, encryption, HtCallbacks());
  TvCOMM* entry = vCOMMPtr(port);  // RFCOMM may have reported on the link already
  if (link == nullptr) {
    if (entry != nullptr) DelvCOMM(port, true);
    return false;
  }
  if (entry != nullptr && entry->dlci == nullptr) entry->dlci = link;
  return true;
}

bool HtCloseCon(u8 port) {
  if (port == kControlPort) {
    CiCloseCon();
    return true;
  }
  TvCOMM* entry = vCOMMPtr(port);
  if (entry == nullptr) {
    TlSetLastError(kHtErrorNoEntry);
    return false;
  }
  if (entry->dlci == nullptr) {
    TlSetLastError(kHtErrorNotConnected);
    return false;
  }
  entry->state = vCOMMClosing;
  return RfCloseCon(entry->dlci);
}

bool HtRegisterResponder(u8 port, u16 psm, u8 serverChannel) {
  if (AddvCOMM(port, vCOMMListening, nullptr) == nullptr) return false;
  if (RfRegisterResponder(port, psm, serverChannel, HtCallbacks())) return true;
  DelvCOMM(port, true);
  return false;
}

bool HtUnregisterResponder(u8 port) {
  if (!RfUnregisterResponder(port)) return false;
  DelvCOMM(port, true);
  return true;
}

u16 HtWrite(u8 port, u16 length, const u8* data) {
  if (length == 0) return 0;
  if (port == kControlPort) return CiHL2BT(length, data);
  TvCOMM* entry = vCOMMPtr(port);
  int refusal = 0;
  if (entry == nullptr) {
    refusal = kHtErrorNoEntry;
  } else if (entry->state == vCOMMSuspended) {
    refusal = kHtErrorSuspended;
  } else if (entry->state != vCOMMConnected || entry->dlci == nullptr) {
    refusal = kHtErrorNotConnected;
  } else if (entry->writeBusy) {
    refusal = kHtErrorWriteBusy;
  }
  if (refusal != 0) {
    TlSetLastError(refusal);
    return 0;
  }
  const u16 n = std::min(length, RfGetOptimumWriteSize(entry->dlci));
  TStackBuffer* buffer = n > 0 ? TlAllocBuf(n + kWriteStart + kWriteSpare, kWriteStart, n) : nullptr;
  if (buffer == nullptr) {
    // Every refusal says why: a caller that read an older error would wait for a resumption
    // or a report of a frame that was never sent.
    TlSetLastError(n > 0 ? kStackErrorNoMemory : kHtErrorNotConnected);
    return 0;
  }
  buffer->tag = port;  // RFCOMM reports the frame sent by it
  std::memcpy(TlBufData(buffer), data, n);
  entry->writeBusy = 1;
  TlSetLastError(0);  // what refuses the frame, if anything, says so below
  if (RfSendData(entry->dlci, buffer)) return n;
  const bool channelRefused = MiGetLastError() == kL2ErrorWriteRefused;
  TlFreeBuf(buffer);
  entry = vCOMMPtr(port);
  if (entry != nullptr) entry->writeBusy = 0;
  if (channelRefused) {
    // Not the remote holding the link back: no credit or flow control will resume a port
    // suspended for this, and the device would wait for ever. It hears of the refusal instead.
    TlSetLastError(kHtErrorChannelRefused);
    return 0;
  }
  // Out of credits, or the remote stopped this side: its resumption lets the port write again.
  if (entry != nullptr) entry->state = vCOMMSuspended;
  TlSetLastError(kHtErrorSuspended);
  return 0;
}

void HtSetMSC(u8 port, u8 signals, u8 breakSignal) {
  if (_TDLCI* link = HtGetRFCOMMHandle(port)) RfSetStat(link, signals, breakSignal);
}

bool HtSetRPN(u8 port, const TRPS* settings) {
  _TDLCI* link = HtGetRFCOMMHandle(port);
  return link != nullptr && RfSetRPN(link, settings);
}

void HtSetMinimumConnectionDuration(u8 port, u32 milliseconds) {
  if (_TDLCI* link = HtGetRFCOMMHandle(port)) RfSetMinimumConnectionDuration(link, milliseconds);
}

_TDLCI* HtGetRFCOMMHandle(u8 port) {
  const TvCOMM* entry = vCOMMPtr(port);
  return entry != nullptr ? entry->dlci : nullptr;
}

void HtConEstablished(u8 port, _TDLCI* link) {
  TvCOMM* entry = vCOMMPtr(port);
  if (entry == nullptr) return;
  // A new session of a listening port starts afresh: data left over from the previous peer is
  // not this one's.
  if (entry->state == vCOMMListening) {
    EmptyReadQueue(*entry, false);
    entry->readQueue.stopped = 0;
  }
  entry->state = vCOMMConnected;
  entry->dlci = link;
  HsConCompleted(port);
}

void HtConFailed(u8 port, s32 reason) {
  DelvCOMM(port, true);
  HsConFailed(port, reason);
}

void HtConClosed(u8 port, s32 reason, const BD_ADDR* address) {
  DelvCOMM(port, false);
  HsDisconnection(port, reason, address);
}

void HtConSuspend(u8 port, bool suspend) {
  TvCOMM* entry = vCOMMPtr(port);
  if (entry == nullptr) return;
  if (suspend && entry->state == vCOMMConnected) {
    entry->state = vCOMMSuspended;
  } else if (!suspend && entry->state == vCOMMSuspended) {
    entry->state = vCOMMConnected;
    // The device may write again. With a frame still on its way, the report that it was sent
    // tells the device so: told now, the device would take that frame for sent.
    if (!entry->writeBusy) HsWriteDone(port);
  }
}

void HtPacketDone(u8 port) {
  TvCOMM* entry = vCOMMPtr(port);
  if (entry == nullptr) return;
  entry->writeBusy = 0;
  HsWriteDone(port);
}
