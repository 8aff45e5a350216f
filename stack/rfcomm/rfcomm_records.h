// The records of the RFCOMM layer and the functions its files share: the multiplexer record
// (one per L2CAP channel carrying RFCOMM), the data link record (one per DLCI in use, DLCI 0
// included), the next-step queue and the frame output. Users see only rfcomm.h.
#pragma once

#include "stack/core/dll_list.h"
#include "stack/core/timer_list.h"
#include "stack/rfcomm/rfcomm.h"
#include "stack/rfcomm/rfcomm_frame.h"

inline constexpr int kRfMaxNextSteps = 16;
inline constexpr int kRfDlciSlots = kRfHighestDlci + 1;

// What a queued step does when it reaches the head.
enum TNextStepTag : u32 {
  kStepOpen = 1,       // send SABM
  kStepClose = 2,      // send DISC
  kStepNegotiate = 3,  // send PN
};

struct TNextStep {
  TNextStepTag tag;
  u8 dlci;
  u8 port;
  RFCOMMCallbacks* callbacks;
  u8 started;
};

enum TDlciState : s32 {
  kDlciIdle = 0,
  kDlciOpening = 1,  // SABM sent
  kDlciOpen = 2,
  kDlciClosing = 3,  // DISC sent
};

struct _TRfSM : _TDLLElem {
  BD_ADDR bdAddr;
  u16 lcid;  // 0 while an outgoing channel is still being connected
  u16 psm;
  u8 mayTransmit;  // cleared by the remote's FCoff
  u8 initiator;    // this side sent SABM on DLCI 0
  u8 cfcAgreed;    // the remote offered credit flow in a PN command
  TNextStep nextSteps[kRfMaxNextSteps];
  u32 nextStepCount;
  u8 stepBusy;
  _TDLCI* dlcis[kRfDlciSlots];
  u32 dlciCount;
  TTimerHandleListStruct ackTimers;
  TRfPingCallback pingCallback;
};

struct _TDLCI {
  _TRfSM* mux;
  u8 port;
  u8 dlci;
  u8 priority;
  s32 state;
  RFCOMMCallbacks* callbacks;
  u8 remoteAllowsSend;
  u8 initiator;
  u16 frameSize;  // N1: longest information field this side writes
  u8 localFlowStopped;
  u8 creditFlow;
  u16 txCredits;     // frames this side may still send
  u16 rxWindow;      // frames this side can still take
  u16 rxCreditsOut;  // credits the remote holds
  TTimerHandleListStruct responseTimers;
  TTimerHandleListStruct delayedCommands;
  u8 wantAuthentication;
  u8 wantEncryption;
  u32 connectTime;
  u32 minimumDuration;
  u8 serverBound;  // this record holds the binding of server channel dlci >> 1
  // The port settings last agreed with the peer on this link: its response to our RPN, or our
  // answer to its RPN. Until then nothing is agreed.
  u8 settingsAgreed;
  TRPS agreedSettings;
  // The peer left port settings of ours unanswered: it has no handler for them, and each further
  // one would hold the port for the whole response time. Cleared when the peer sends one itself.
  u8 settingsIgnored;
};

// ---- sessions ----
_TRfSM* NewRFCOMMHandle(u16 psm, u16 lcid);
void DelRFCOMMHandle(_TRfSM* mux);
_TRfSM* CID2RFCOMMHandle(u16 lcid);
_TRfSM* FindMuxByAddress(const BD_ADDR* address, u16 psm);
_TDLCI* FindDLCI(const _TRfSM* mux, u8 dlci);
s32 LCIDaDLCI2vCOMMNo(const _TRfSM* mux, u8 dlci);
int AnzahlOpenInNS(const _TRfSM* mux);
bool GetAuthentication(const _TRfSM* mux);
bool GetEncryption(const _TRfSM* mux);
// Tells the users of every data link that is not idle that it has ended, and deletes it.
void CloseAllDLCIs(_TRfSM* mux, s32 reason);
// Fails every queued open step of a data link with `reason` and removes it.
void ClosePendingConnections(_TRfSM* mux, s32 reason);
// True while `mux` is still a live record (handlers check after calling users).
bool MuxAlive(const _TRfSM* mux);

// ---- data links ----
u8 MakeDLCIPriority(u8 dlci);
// The record for `dlci`, created when missing. A responder record with `bind` takes the
// registered server channel's user and binds the channel (null when it is bound already).
_TDLCI* NewDLCI(_TRfSM* mux, u8 dlci, bool initiator, bool bind = false);
void DelDLCI(_TRfSM* mux, u8 dlci);
// True when the record counts as the server channel's user; false when another link has it.
bool BindServerChannel(_TDLCI* link);
bool ValidServerChannel(u8 channel);

// ---- next steps ----
bool AddNS(_TRfSM* mux, TNextStepTag tag, u8 dlci, u8 port, RFCOMMCallbacks* callbacks);
bool AddNSImmediate(_TRfSM* mux, TNextStepTag tag, u8 dlci, u8 port, RFCOMMCallbacks* callbacks);
void DeleteNS(_TRfSM* mux);
void DoNS(_TRfSM* mux);
const TNextStep* HeadStep(const _TRfSM* mux);
// Removes the head step and starts the next one.
void CompleteStep(_TRfSM* mux);
void RfStartAckTimer(_TRfSM* mux);
void RfAckTimerExpired(TTimerHandleStruct* element);

// ---- frames out ----
bool SendFrame(_TRfSM* mux, u8 dlci, u8 cr, TFrameType type, u8 pf, TStackBuffer* buffer);
bool SendCommandFrame(_TRfSM* mux, u8 dlci, TFrameType type, u8 pf, TStackBuffer* buffer);
bool SendResponseFrame(_TRfSM* mux, u8 dlci, TFrameType type, u8 pf, TStackBuffer* buffer);
void SendCommandFrameDelayed(u32 milliseconds, _TDLCI* link, TFrameType type, u8 pf);
void RfStartDelayedCommand(TTimerHandleStruct* element);

// ---- receive ----
void RFCOMM_IncomingPacket(u16 lcid, u16 length, TStackBuffer* buffer);
// The link has opened towards the user: tell it and send this side's modem status.
void ReportLinkOpen(_TDLCI* link, u8 port);

// ---- commands ----
void IncomingCommand(_TRfSM* mux, const u8* information, u16 length);
void RfSendPN(_TDLCI* link, u16 n1);
void SendLinkModemStatus(_TDLCI* link, bool quiet);
void RfResponseTimerExpired(TTimerHandleStruct* element);
void RfClearAllResponseTimers(_TDLCI* link);

// ---- credits ----
u16 MaxInCredits(u16 frameSize);
// A received UIH frame on a data link; the buffer's data is the information field.
void ReceiveLinkData(_TDLCI* link, const TRfFrame& frame, TStackBuffer* buffer);
bool MaySendCredits(_TDLCI* link);
