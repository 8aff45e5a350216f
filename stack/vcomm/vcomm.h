// The virtual COMM layer: every user link of the driver's ports is named by a one-octet port
// number (COM number, 128 + LPT number, 99 for the control channel). It keeps one entry per
// number with the link's state, the RFCOMM data link and the data received but not yet read;
// it turns the ports' writes and reads into RFCOMM frames of the negotiated size, stops the
// remote when too much is queued, and forwards RFCOMM's events to the host's port functions.
//   vcomm_table       the table of entries: adding, finding, removing
//   vcomm_read_queue  received data: the queue, its flow control, reads and flushes
//   vcomm_links       opening, listening, closing, writing, and RFCOMM's events
#pragma once

#include "stack/core/stack_buffer.h"
#include "stack/rfcomm/rfcomm.h"

inline constexpr u8 kControlPort = 99;
inline constexpr int kMaxvCOMMs = 8;

// Octets queued that stop the remote, and the level at which it may send again.
inline constexpr s32 kReadQueueStopLevel = 5120;
inline constexpr s32 kReadQueueResumeLevel = 3072;
// A remote without credit flow that ignores being stopped cannot fill memory: beyond this many
// queued octets its data is dropped.
inline constexpr s32 kReadQueueHardCap = 65536;

// Last errors of the layer.
inline constexpr int kHtErrorNoEntry = 501;
inline constexpr int kHtErrorPortInUse = 502;
inline constexpr int kHtErrorTableFull = 503;
inline constexpr int kHtErrorNotConnected = 504;
inline constexpr int kHtErrorWriteBusy = 509;
inline constexpr int kHtErrorSuspended = 510;
// The channel below the link refused the frame (L2CAP takes no frame of its size, or none at
// all now): no flow control of the remote's, so nothing would lift it by resuming the port.
inline constexpr int kHtErrorChannelRefused = 511;

enum TvCOMMStateEnum : s32 {
  vCOMMConnecting = 0,
  vCOMMConnected = 1,
  vCOMMClosing = 2,
  vCOMMFree = 3,
  vCOMMSuspended = 4,
  vCOMMListening = 5,
};

struct TReadQueueNode {
  TReadQueueNode* next;
  TStackBuffer* buffer;
};

struct TReadQueue {
  TReadQueueNode* first;
  TReadQueueNode* last;
  u8 stopped;  // this side has stopped the remote by flow control
  s32 count;   // buffers
  s32 bytes;   // octets not yet read
};

struct TvCOMM {
  u8 port;
  _TDLCI* dlci;  // null while no data link exists
  TvCOMMStateEnum state;
  u8 writeBusy;  // a written frame has not been reported sent yet
  u8 openedHere; // HtCreateCon made the entry: it goes when its link does
  TReadQueue readQueue;
};

struct THtlState {
  TvCOMM UsedvCOMM[kMaxvCOMMs] = {};
  int AnzahlUsedvCOMMs = 0;
  RFCOMMCallbacks RFCallbacks{};
};

void ResetHTL();
void ShutdownHTL();

// ---- The table ----
TvCOMM* AddvCOMM(u8 port, TvCOMMStateEnum state, _TDLCI* link);
bool DelvCOMM(u8 port, bool force);
TvCOMM* vCOMMPtr(u8 port);
// The callback table every port's data link is opened with.
RFCOMMCallbacks* HtCallbacks();

// ---- Links ----
bool HtCreateCon(u8 port, const BD_ADDR* address, u16 psm, u8 serverChannel, u16 packetType,
                 u8 pageScanRepetitionMode, u8 pageScanMode, u8 allowRoleSwitch, bool authentication, bool encryption);
bool HtCloseCon(u8 port);
bool HtRegisterResponder(u8 port, u16 psm, u8 serverChannel);
bool HtUnregisterResponder(u8 port);
// Sends at most one frame of `data`; returns the octets taken (0 with a last error).
u16 HtWrite(u8 port, u16 length, const u8* data);
// Copies at most `maximum` octets from the oldest received frame; returns how many.
u16 HtRead(u8 port, u16 maximum, u8* destination);
u32 HtNbrOfBytesInReceiveQ(u8 port);
void HtFlushReceiveQ(u8 port);
void HtSetMSC(u8 port, u8 signals, u8 breakSignal);
bool HtSetRPN(u8 port, const TRPS* settings);
void HtSetMinimumConnectionDuration(u8 port, u32 milliseconds);
_TDLCI* HtGetRFCOMMHandle(u8 port);

// ---- RFCOMM's events (the callback table every port link uses) ----
void HtConEstablished(u8 port, _TDLCI* link);
void HtConFailed(u8 port, s32 reason);
void HtConClosed(u8 port, s32 reason, const BD_ADDR* address);
void HtConSuspend(u8 port, bool suspend);
bool HtBT2PC(u8 port, TStackBuffer* buffer);
void HtPacketDone(u8 port);

// ---- The read queue (vcomm_read_queue.cpp) ----
// Empties the entry's queue; with `returnCredits`, each frame dropped unread still gives the
// remote its credit back, so that the link never stalls.
void EmptyReadQueue(TvCOMM& entry, bool returnCredits);
