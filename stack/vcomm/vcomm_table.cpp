// The table of virtual COMM entries: at most 8, kept dense, one per port number; entry 99, the
// control channel, is always there and always connected.
#include <cstring>

#include "stack/core/stack_frame.h"
#include "stack/stack_instance.h"
#include "stack/vcomm/vcomm.h"

namespace {

THtlState& Htl() { return CurrentStack().htl; }

// Port settings the remote reports are of no use to the ports.
void HtInformRPS(u8 /*port*/, const TRPS* /*settings*/) {}

int IndexOf(u8 port) {
  const THtlState& htl = Htl();
  for (int i = 0; i < htl.AnzahlUsedvCOMMs; ++i) {
    if (htl.UsedvCOMM[i].port == port) return i;
  }
  return -1;
}

void RemoveAt(int index) {
  THtlState& htl = Htl();
  EmptyReadQueue(htl.UsedvCOMM[index], false);
  for (int i = index; i + 1 < htl.AnzahlUsedvCOMMs; ++i) htl.UsedvCOMM[i] = htl.UsedvCOMM[i + 1];
  htl.AnzahlUsedvCOMMs -= 1;
  htl.UsedvCOMM[htl.AnzahlUsedvCOMMs] = TvCOMM{};
  htl.UsedvCOMM[htl.AnzahlUsedvCOMMs].state = vCOMMFree;
}

void FillCallbacks(RFCOMMCallbacks& c) {
  c.Established = HtConEstablished;
  c.Failed = HtConFailed;
  c.Closed = HtConClosed;
  c.Suspend = HtConSuspend;
  c.ModemStatus = HsSetMSC;
  c.PortNegotiation = HsSetRPN;
  c.LineStatus = HsGetLineStatus;
  c.DataReceived = HtBT2PC;
  c.RemoteLineStatus = HsSetRLS;
  c.PortSettingsWanted = HsGetRPS;
  c.PortSettingsReported = HtInformRPS;
  c.PacketSent = HtPacketDone;
  c.CommandAcknowledged = HsRFCOMMCommandAcknowledged;
}

}  // namespace

void ResetHTL() {
  ShutdownHTL();
  THtlState& htl = Htl();
  for (TvCOMM& entry : htl.UsedvCOMM) {
    entry = TvCOMM{};
    entry.state = vCOMMFree;
  }
  htl.AnzahlUsedvCOMMs = 0;
  FillCallbacks(htl.RFCallbacks);
  AddvCOMM(kControlPort, vCOMMConnected, nullptr);
}

void ShutdownHTL() {
  while (Htl().AnzahlUsedvCOMMs > 0) RemoveAt(Htl().AnzahlUsedvCOMMs - 1);
}

TvCOMM* AddvCOMM(u8 port, TvCOMMStateEnum state, _TDLCI* link) {
  THtlState& htl = Htl();
  if (htl.AnzahlUsedvCOMMs >= kMaxvCOMMs) {
    TlSetLastError(kHtErrorTableFull);
    return nullptr;
  }
  if (IndexOf(port) >= 0) {
    TlSetLastError(kHtErrorPortInUse);
    return nullptr;
  }
  TvCOMM& entry = htl.UsedvCOMM[htl.AnzahlUsedvCOMMs++];
  entry = TvCOMM{};
  entry.port = port;
  entry.dlci = link;
  entry.state = state;
  return &entry;
}

bool DelvCOMM(u8 port, bool force) {
  const int index = IndexOf(port);
  if (index < 0) return false;
  TvCOMM& entry = Htl().UsedvCOMM[index];
  // RFCOMM reports a link closed or failed after freeing it: only the entry is read here.
  const bool openedByUs = entry.openedHere != 0;
  if (force || openedByUs) {
    RemoveAt(index);
    return true;
  }
  // A link the remote opened to a listening port: the port listens again. What was received
  // stays for the device to read.
  entry.state = vCOMMListening;
  entry.dlci = nullptr;
  entry.writeBusy = 0;
  return true;
}

TvCOMM* vCOMMPtr(u8 port) {
  const int index = IndexOf(port);
  return index < 0 ? nullptr : &Htl().UsedvCOMM[index];
}

RFCOMMCallbacks* HtCallbacks() { return &Htl().RFCallbacks; }
