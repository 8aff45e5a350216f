// Data link records and the table of registered server channels. A record exists for every
// DLCI in use on a multiplexer; a server channel is bound to at most one data link at a time,
// and only once the remote's SABM for it has been accepted (a PN or RPN that merely names the
// DLCI binds nothing, so it cannot lock other devices out of the channel).
#include "stack/core/stack_frame.h"
#include "stack/core/stack_records.h"
#include "stack/rfcomm/rfcomm_records.h"
#include "stack/stack_instance.h"

namespace {

void NoEstablished(u8, _TDLCI*) {}
void NoFailed(u8, s32) {}
void NoClosed(u8, s32, const BD_ADDR*) {}
void NoSuspend(u8, bool) {}
void NoModemStatus(u8, u8, u8) {}
void NoPortNegotiation(u8, const TRPS*, TRPS*) {}
u8 NoLineStatus(u8) { return 0; }
bool NoDataReceived(u8, TStackBuffer* buffer) {
  TlFreeBuf(buffer);  // nobody takes it: the data go nowhere, the memory comes back
  return false;
}
void NoRemoteLineStatus(u8, u8) {}
void NoPortSettingsWanted(u8, TRPS*) {}
void NoPortSettingsReported(u8, const TRPS*) {}
void NoPacketSent(u8) {}

template <class F>
void Default(F& slot, F value) {
  if (slot == nullptr) slot = value;
}

}  // namespace

void RfValidateCallbacks(RFCOMMCallbacks* c) {
  Default(c->Established, &NoEstablished);
  Default(c->Failed, &NoFailed);
  Default(c->Closed, &NoClosed);
  Default(c->Suspend, &NoSuspend);
  Default(c->ModemStatus, &NoModemStatus);
  Default(c->PortNegotiation, &NoPortNegotiation);
  Default(c->LineStatus, &NoLineStatus);
  Default(c->DataReceived, &NoDataReceived);
  Default(c->RemoteLineStatus, &NoRemoteLineStatus);
  Default(c->PortSettingsWanted, &NoPortSettingsWanted);
  Default(c->PortSettingsReported, &NoPortSettingsReported);
  Default(c->PacketSent, &NoPacketSent);
}

bool RfHasDefaultPortNegotiation(const RFCOMMCallbacks* c) { return c->PortNegotiation == &NoPortNegotiation; }

bool ValidServerChannel(u8 channel) { return channel >= kRfFirstServerChannel && channel <= kRfLastServerChannel; }

bool RfRegisterResponder(u8 port, u16 psm, u8 channel, RFCOMMCallbacks* callbacks) {
  TRfcommState& rf = Rf();
  if (rf.AnzahlRegs >= kRfMaxRegistrations) {
    TlSetLastError(kRfErrorTableFull);
    return false;
  }
  // Only channels a remote can address with a DLCI of our direction rule can be served.
  if (!ValidServerChannel(channel) || callbacks == nullptr) {
    TlSetLastError(kRfErrorBadChannel);
    return false;
  }
  if (GetRegisteredResponder(channel) != nullptr) return false;
  RfValidateCallbacks(callbacks);
  rf.RfReg[rf.AnzahlRegs++] = TRfReg{psm, channel, port, callbacks, 0};
  return true;
}

bool RfUnregisterResponder(u8 port) {
  TRfcommState& rf = Rf();
  for (int i = 0; i < rf.AnzahlRegs; ++i) {
    if (rf.RfReg[i].port != port) continue;
    for (int j = i + 1; j < rf.AnzahlRegs; ++j) rf.RfReg[j - 1] = rf.RfReg[j];
    --rf.AnzahlRegs;
    rf.RfReg[rf.AnzahlRegs] = TRfReg{};
    return true;
  }
  TlSetLastError(kRfErrorNotRegistered);
  return false;
}

TRfReg* GetRegisteredResponder(u8 channel) {
  TRfcommState& rf = Rf();
  for (int i = 0; i < rf.AnzahlRegs; ++i) {
    if (rf.RfReg[i].channel == channel) return &rf.RfReg[i];
  }
  return nullptr;
}

u8 MakeDLCIPriority(u8 dlci) {
  if (dlci == 0) return 0;
  if (dlci <= 62) return static_cast<u8>(dlci | 7);
  return 63;
}

bool BindServerChannel(_TDLCI* link) {
  if (link->serverBound != 0) return true;
  TRfReg* reg = GetRegisteredResponder(static_cast<u8>(link->dlci >> 1));
  if (reg == nullptr || reg->bound != 0) return false;
  reg->bound = 1;
  link->serverBound = 1;
  link->port = reg->port;
  link->callbacks = reg->callbacks;
  return true;
}

_TDLCI* NewDLCI(_TRfSM* mux, u8 dlci, bool initiator, bool bind) {
  if (dlci > kRfHighestDlci) return nullptr;
  if (mux->dlcis[dlci] != nullptr) {
    _TDLCI* existing = mux->dlcis[dlci];
    if (bind && !initiator && !BindServerChannel(existing)) return nullptr;
    return existing;
  }
  if (bind && !initiator && dlci != 0) {
    const TRfReg* reg = GetRegisteredResponder(static_cast<u8>(dlci >> 1));
    if (reg != nullptr && reg->bound != 0) return nullptr;
  }
  _TDLCI* link = NewStackRecord<_TDLCI>();
  if (link == nullptr) return nullptr;
  link->mux = mux;
  link->dlci = dlci;
  link->priority = MakeDLCIPriority(dlci);
  link->state = kDlciIdle;
  link->callbacks = &Rf().IllegalRFCallbacks;
  link->remoteAllowsSend = 1;
  link->initiator = initiator ? 1 : 0;
  link->frameSize = kRfShortLengthLimit;
  link->creditFlow = dlci != 0 ? mux->cfcAgreed : 0;
  InitTimerList(&link->responseTimers, RfResponseTimerExpired);
  InitTimerList(&link->delayedCommands, RfStartDelayedCommand);
  if (bind && !initiator && dlci != 0) BindServerChannel(link);
  mux->dlcis[dlci] = link;
  ++mux->dlciCount;
  return link;
}

void DelDLCI(_TRfSM* mux, u8 dlci) {
  _TDLCI* link = FindDLCI(mux, dlci);
  if (link == nullptr) return;
  mux->dlcis[dlci] = nullptr;
  --mux->dlciCount;
  RfClearAllResponseTimers(link);
  TimerClearList(&link->delayedCommands);
  if (link->serverBound != 0) {
    if (TRfReg* reg = GetRegisteredResponder(static_cast<u8>(dlci >> 1))) reg->bound = 0;
  }
  FreeStackRecord(link);
}
