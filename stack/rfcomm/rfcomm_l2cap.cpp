// The binding to L2CAP: RFCOMM registers PSM 3 and turns the channel events into multiplexer
// events (a channel opened, failed or gone, data, packets written, a PIN wait), and the module's
// reset and shutdown.
#include <cstring>

#include "stack/core/stack_frame.h"
#include "stack/core/stack_records.h"
#include "stack/core/uuid_helpers.h"
#include "stack/l2cap/l2cap.h"
#include "stack/rfcomm/rfcomm_records.h"
#include "stack/stack_instance.h"

namespace {

constexpr u32 kEnlargedTimeoutSeconds = 120;
constexpr u16 kUuidSerialPort = 0x1101;
constexpr u16 kUuidRfcomm = 0x0003;
// Reconnecting a multiplexer's channel: no packet type preference, page scan R1, role switch.
constexpr u8 kReconnectPageScanRepetition = 1;
constexpr u8 kReconnectAllowRoleSwitch = 1;

void RFCOMM_NewCIDOpened(const BD_ADDR* address, u16 lcid, u16 psm) {
  for (_TDLLElem* e = Rf().SMAnchor.First(); e != nullptr; e = e->next) {
    auto* mux = static_cast<_TRfSM*>(e);
    if (mux->lcid != 0 || std::memcmp(mux->bdAddr.octet, address->octet, 6) != 0) continue;
    // Our multiplexer waited for this channel: its steps can run now.
    mux->lcid = lcid;
    mux->psm = psm;
    mux->stepBusy = 0;
    DoNS(mux);
    return;
  }
  NewRFCOMMHandle(psm, lcid);
}

void RfNoCon(const BD_ADDR* address, int reason) {
  for (_TDLLElem* e = Rf().SMAnchor.First(); e != nullptr; e = e->next) {
    auto* mux = static_cast<_TRfSM*>(e);
    // Only a multiplexer still waiting for its channel is the one that failed.
    if (mux->lcid != 0 || std::memcmp(mux->bdAddr.octet, address->octet, 6) != 0) continue;
    ClosePendingConnections(mux, reason);
    DelRFCOMMHandle(mux);
    return;
  }
}

void DelRFCOMMWithLCID(u16 lcid, int reason) {
  _TRfSM* mux = CID2RFCOMMHandle(lcid);
  if (mux == nullptr) return;
  CloseAllDLCIs(mux, reason);
  if (!MuxAlive(mux)) return;
  DelDLCI(mux, 0);
  const TNextStep* head = HeadStep(mux);
  // A reconnection asked for when DLCI 0 closed with an open waiting: the open step at the head
  // has not been started yet.
  if (head != nullptr && head->tag == kStepOpen && head->dlci == 0 && head->started == 0) {
    mux->lcid = 0;
    const BD_ADDR address = mux->bdAddr;
    L2CA_ConnectReq(mux->psm, &address, 0, kReconnectPageScanRepetition, 0, 0, kReconnectAllowRoleSwitch,
                    GetAuthentication(mux), GetEncryption(mux), false);
    return;
  }
  DelRFCOMMHandle(mux);
}

void EnlargeTimer(u16 lcid) {
  _TRfSM* mux = CID2RFCOMMHandle(lcid);
  if (mux == nullptr) return;
  ResetTimers(&mux->ackTimers, kEnlargedTimeoutSeconds);
  for (_TDLCI* link : mux->dlcis) {
    if (link != nullptr) ResetTimers(&link->responseTimers, kEnlargedTimeoutSeconds);
  }
}

void RfPacketDone(u16 lcid, u16 tag) {
  // The tag is the port of the user that wrote the packet; 0 marks the stack's own frames.
  if (tag == 0) return;
  _TRfSM* mux = CID2RFCOMMHandle(lcid);
  if (mux == nullptr) return;
  for (_TDLCI* link : mux->dlcis) {
    if (link != nullptr && link->dlci != 0 && link->port == tag && link->state == kDlciOpen) {
      link->callbacks->PacketSent(link->port);
      return;
    }
  }
}

bool RfUUIDSupported(const u8 uuid[16]) { return UUIDsEqual16(uuid, kUuidSerialPort) || UUIDsEqual16(uuid, kUuidRfcomm); }

void OnReadData(u16 lcid, u16 length, TStackBuffer* buffer) { RFCOMM_IncomingPacket(lcid, length, buffer); }

// Frees every record without telling anyone: the users are reset with the stack.
void FreeAllMultiplexersQuietly() {
  TRfcommState& rf = Rf();
  if (rf.SMAnchor.last == nullptr) return;  // never initialised
  while (_TDLLElem* e = rf.SMAnchor.First()) {
    auto* mux = static_cast<_TRfSM*>(e);
    DLLDQ(mux);
    TimerClearList(&mux->ackTimers);
    for (_TDLCI*& link : mux->dlcis) {
      if (link == nullptr) continue;
      TimerClearList(&link->responseTimers);
      TimerClearList(&link->delayedCommands);
      FreeStackRecord(link);
      link = nullptr;
    }
    FreeStackRecord(mux);
  }
}

}  // namespace

void ResetRFCOMM() {
  TRfcommState& rf = Rf();
  FreeAllMultiplexersQuietly();
  InitDLLAnchor(&rf.SMAnchor);
  rf.IllegalRFCallbacks = RFCOMMCallbacks{};
  RfValidateCallbacks(&rf.IllegalRFCallbacks);
  for (TRfReg& reg : rf.RfReg) reg = TRfReg{};
  rf.AnzahlRegs = 0;
  rf.Flags4Quali = 0;
  TCBStruct callbacks{};
  callbacks.DisconIndi = DelRFCOMMWithLCID;
  callbacks.ReadData = OnReadData;
  callbacks.NoCon = RfNoCon;
  callbacks.ConEstablished = RFCOMM_NewCIDOpened;
  callbacks.PINPending = EnlargeTimer;
  callbacks.PacketDone = RfPacketDone;
  callbacks.UUIDSupported = RfUUIDSupported;
  L2RegisterHL(kPsmRfcomm, &callbacks);
}

void ShutdownRFCOMM() {
  TRfcommState& rf = Rf();
  if (rf.SMAnchor.last != nullptr) {
    while (_TDLLElem* e = rf.SMAnchor.First()) DelRFCOMMHandle(static_cast<_TRfSM*>(e));
  }
  rf.AnzahlRegs = 0;
  L2UnregisterResponder(kPsmRfcomm);
}
