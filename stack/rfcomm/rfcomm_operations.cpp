// The operations of the users of data links: opening one (with its multiplexer and parameter
// negotiation queued as next steps), closing it, modem status, port settings, flow control
// without credits, the test command and the minimum connection duration.
#include <algorithm>

#include "stack/core/stack_frame.h"
#include "stack/l2cap/l2cap.h"
#include "stack/rfcomm/rfcomm_commands.h"
#include "stack/stack_instance.h"

namespace {
bool OpenQueued(const _TRfSM* mux, u8 dlci) {
  for (u32 i = 0; i < mux->nextStepCount; ++i) {
    if (mux->nextSteps[i].tag == kStepOpen && mux->nextSteps[i].dlci == dlci) return true;
  }
  return false;
}
}  // namespace

_TDLCI* RfCreateCon(u8 port, const BD_ADDR* address, u16 psm, u8 serverChannel, u16 packetType,
                    u8 pageScanRepetitionMode, u8 pageScanMode, u8 allowRoleSwitch, bool authentication,
                    bool encryption, RFCOMMCallbacks* callbacks) {
  if (address == nullptr || !ValidServerChannel(serverChannel)) {
    TlSetLastError(kRfErrorBadChannel);
    return nullptr;
  }
  u8 dlci = static_cast<u8>(serverChannel << 1);
  _TRfSM* mux = FindMuxByAddress(address, psm);
  const bool newMux = mux == nullptr;
  if (!newMux) {
    // The direction bit: the responder of a multiplexer reaches the initiator's channels.
    if (mux->initiator == 0) dlci |= 1;
    const _TDLCI* existing = FindDLCI(mux, dlci);
    // A link in use, or one whose open is already queued, is not opened twice.
    if (existing != nullptr && (existing->state != kDlciIdle || OpenQueued(mux, dlci))) {
      TlSetLastError(kRfErrorDlciInUse);
      return nullptr;
    }
  } else {
    mux = NewRFCOMMHandle(psm, 0);
    if (mux == nullptr) {
      TlSetLastError(kRfErrorBadChannel);
      return nullptr;
    }
    mux->bdAddr = *address;
    mux->initiator = 1;
  }
  const bool newLink = FindDLCI(mux, dlci) == nullptr;
  _TDLCI* link = NewDLCI(mux, dlci, true);
  if (link == nullptr) {
    if (newMux) DelRFCOMMHandle(mux);
    TlSetLastError(kRfErrorBadChannel);
    return nullptr;
  }
  const bool negotiate = (Rf().Flags4Quali & kRfQualiNoNegotiation) == 0;
  if (callbacks != nullptr) RfValidateCallbacks(callbacks);
  link->port = port;
  link->creditFlow = negotiate ? 1 : 0;
  link->wantAuthentication = authentication ? 1 : 0;
  link->wantEncryption = encryption ? 1 : 0;
  link->state = kDlciIdle;
  link->callbacks = callbacks != nullptr ? callbacks : &Rf().IllegalRFCallbacks;

  const u32 stepsBefore = mux->nextStepCount;
  bool queued = !newMux || AddNS(mux, kStepOpen, 0, 0, nullptr);
  if (queued && negotiate) queued = AddNS(mux, kStepNegotiate, dlci, port, nullptr);
  if (queued) queued = AddNS(mux, kStepOpen, dlci, port, link->callbacks);
  if (!queued) {
    mux->nextStepCount = stepsBefore;  // what this call queued goes again
    if (newLink) DelDLCI(mux, dlci);
    if (newMux) DelRFCOMMHandle(mux);
    return nullptr;
  }
  if (newMux) {
    L2CA_ConnectReq(psm, address, packetType, pageScanRepetitionMode, pageScanMode, 0, allowRoleSwitch, authentication,
                    encryption, false);
    // L2CAP may have failed the request at once (RfNoCon): the record is gone then.
    return MuxAlive(mux) && FindDLCI(mux, dlci) == link ? link : nullptr;
  }
  DoNS(mux);
  return link;
}

bool RfCloseCon(_TDLCI* link) {
  if (link == nullptr || link->state == kDlciIdle || link->state == kDlciClosing) return false;
  if (!AddNS(link->mux, kStepClose, link->dlci, 0, nullptr)) return false;
  DoNS(link->mux);
  return true;
}

u16 RfGetOptimumWriteSize(const _TDLCI* link) { return link != nullptr ? link->frameSize : 0; }
u8 RfGetDLCI(const _TDLCI* link) { return link != nullptr ? link->dlci : 0; }
bool RfGetInitiator(const _TDLCI* link) { return link != nullptr && link->initiator != 0; }

void RfSetStat(_TDLCI* link, u8 signals, u8 /*breakSignal*/) {
  if (link == nullptr || link->state == kDlciIdle) return;
  u8 sent = static_cast<u8>(signals & kRfSignalsFromUser);
  if (link->localFlowStopped != 0) sent |= kRfSignalFC;
  RFC_MSC(link->mux, link, true, static_cast<u8>(link->dlci << 2 | 3), sent, false, 0, false);
}

bool RfSetRPN(_TDLCI* link, const TRPS* settings) {
  if (link == nullptr || settings == nullptr) return false;
  // A peer without port settings would hold every one of them for the whole response time.
  if (link->settingsIgnored != 0) return false;
  // Ports set the same settings again and again (at every open, at every change of any one of
  // them): what the peer has agreed to already is not negotiated again. The mask only says
  // which values a request changes, so the values alone are compared.
  const TRPS& agreed = link->agreedSettings;
  if (link->settingsAgreed != 0 && agreed.baudRate == settings->baudRate && agreed.dataFormat == settings->dataFormat &&
      agreed.flowControl == settings->flowControl && agreed.xon == settings->xon && agreed.xoff == settings->xoff) {
    return false;
  }
  // Until the peer answers, what it now holds is not known.
  link->settingsAgreed = 0;
  RFC_RPN(link, true, false, settings);
  return true;
}

void RfFlowControl(_TDLCI* link, bool allow) {
  // Credit-flow links are held back by their credits alone.
  if (link == nullptr || link->creditFlow != 0) return;
  link->localFlowStopped = allow ? 0 : 1;
  SendLinkModemStatus(link, true);
}

void RfMultiplexerFlowControl(_TDLCI* link, bool on) {
  if (link == nullptr || link->creditFlow != 0) return;
  RFC_FcOnOff(link->mux, true, on);
}

_TDLCI* RfFirstUsedDLCI() {
  _TDLLElem* first = Rf().SMAnchor.First();
  if (first == nullptr) return nullptr;
  auto* mux = static_cast<_TRfSM*>(first);
  for (u8 dlci = 1; dlci < kRfDlciSlots; ++dlci) {
    if (mux->dlcis[dlci] != nullptr) return mux->dlcis[dlci];
  }
  return nullptr;
}

bool RfPing(_TRfSM* mux, u8 length, const u8* pattern, TRfPingCallback callback) {
  if (mux == nullptr || callback == nullptr || mux->pingCallback != nullptr || (length != 0 && pattern == nullptr)) {
    return false;
  }
  mux->pingCallback = callback;
  RFC_Test(mux, true, pattern, length);
  return true;
}

bool RfPingDLCI(_TDLCI* link, u8 length, const u8* pattern, TRfPingCallback callback) {
  return link != nullptr && RfPing(link->mux, length, pattern, callback);
}

void RfSetMinimumConnectionDuration(_TDLCI* link, u32 milliseconds) {
  if (link != nullptr) link->minimumDuration = milliseconds;
}
