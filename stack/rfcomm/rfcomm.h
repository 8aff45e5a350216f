// RFCOMM: serial ports multiplexed over one L2CAP channel (PSM 3) per remote device. Its users
// (the virtual COMM layer) open, use and close data links with the Rf… operations below and
// learn what happens through their RFCOMMCallbacks table. The layer's files, one concern each:
//   rfcomm_frame          the frame codec and its FCS
//   rfcomm_sessions       multiplexer records (one per L2CAP channel), lookups, their removal
//   rfcomm_links          data link records and the table of registered server channels
//   rfcomm_next_steps     the queue that runs SABM, DISC and PN exchanges one at a time
//   rfcomm_send           frames out, with the credit octet of credit-flow links
//   rfcomm_receive        received frames: SABM, UA, DM, DISC, and UIH dispatch
//   rfcomm_commands       the multiplexer control commands (PN, MSC, RPN, RLS, Test, FCon/FCoff,
//                         NSC), sent and answered, with their response timers
//   rfcomm_credits        the data path within credits and the return of credits
//   rfcomm_operations     the operations of the users: open, close, modem status, settings
//   rfcomm_l2cap          the binding to L2CAP, module reset and shutdown
#pragma once

#include "stack/core/bt_types.h"
#include "stack/core/dll_list.h"
#include "stack/core/stack_buffer.h"

struct _TDLCI;
struct _TRfSM;

// The port settings carried by a remote port negotiation, in the order they travel.
struct TRPS {
  u8 baudRate;
  u8 dataFormat;
  u8 flowControl;
  u8 xon;
  u8 xoff;
  u16 parameterMask;
};

// What a user of data links is told. RfValidateCallbacks fills null slots (but the last) with
// defaults that do nothing; `CommandAcknowledged` may stay null and is then not called. It is
// told the command's kind (its type octet with EA and C/R clear), with kRfCommandUnanswered
// added when the peer gave no response in time.
struct RFCOMMCallbacks {
  void (*Established)(u8 port, _TDLCI* link);
  void (*Failed)(u8 port, s32 reason);
  void (*Closed)(u8 port, s32 reason, const BD_ADDR* address);
  void (*Suspend)(u8 port, bool suspend);
  void (*ModemStatus)(u8 port, u8 signals, u8 breakSignal);
  void (*PortNegotiation)(u8 port, const TRPS* requested, TRPS* reply);
  u8 (*LineStatus)(u8 port);
  // The user owns the buffer (data = the information field); the result is not used.
  bool (*DataReceived)(u8 port, TStackBuffer* buffer);
  void (*RemoteLineStatus)(u8 port, u8 status);
  void (*PortSettingsWanted)(u8 port, TRPS* settings);
  void (*PortSettingsReported)(u8 port, const TRPS* settings);
  void (*PacketSent)(u8 port);
  void (*CommandAcknowledged)(u8 port, u8 type);
};

// Kinds of commands CommandAcknowledged names: port settings (RPN) and line status (RLS).
inline constexpr u8 kRfCommandKindRPN = 0x90;
inline constexpr u8 kRfCommandKindRLS = 0x50;
// Set in the kind (where EA sits in a type octet, never in a kind) when the response time ran
// out without a response. Only port settings and line status end this way: the link stays, since
// a peer may well not implement them. Any other command unanswered ends the multiplexer.
inline constexpr u8 kRfCommandUnanswered = 0x01;

// The PSM of RFCOMM.
inline constexpr u16 kPsmRfcomm = 0x0003;
// Server channels a user can register or connect to.
inline constexpr u8 kRfFirstServerChannel = 1;
inline constexpr u8 kRfLastServerChannel = 30;
inline constexpr int kRfMaxRegistrations = 16;

// Reasons given to Failed and Closed.
inline constexpr s32 kRfReasonMuxDeleted = 8;
inline constexpr s32 kRfReasonRemoteDisc = 0x13;
inline constexpr s32 kRfReasonLocalDisc = 0x16;
inline constexpr s32 kRfReasonRefused = 0x300;
inline constexpr s32 kRfReasonNeverStarted = 0x301;

// Last errors of the layer.
inline constexpr int kRfErrorRemoteStopped = 301;
inline constexpr int kRfErrorAggregateFlowOff = 304;
inline constexpr int kRfErrorDlciInUse = 305;
inline constexpr int kRfErrorQueueFull = 306;
inline constexpr int kRfErrorTableFull = 308;
inline constexpr int kRfErrorNoMemory = 309;
inline constexpr int kRfErrorNotRegistered = 310;
inline constexpr int kRfErrorBadChannel = 311;

// Test switches (Flags4Quali): behaviour changes used only by qualification tests.
inline constexpr u32 kRfQualiNoNegotiation = 0x01;
inline constexpr u32 kRfQualiNoCreditOffer = 0x02;
inline constexpr u32 kRfQualiSmallFrames = 0x20;
inline constexpr u32 kRfQualiSecondPn = 0x40;

// A registered server channel.
struct TRfReg {
  u16 psm;
  u8 channel;
  u8 port;
  RFCOMMCallbacks* callbacks;
  u8 bound;  // a data link uses the channel
};

struct TRfcommState {
  _TDLLAnchor SMAnchor{};
  RFCOMMCallbacks IllegalRFCallbacks{};
  TRfReg RfReg[kRfMaxRegistrations] = {};
  int AnzahlRegs = 0;
  u32 Flags4Quali = 0;
};

void ResetRFCOMM();
void ShutdownRFCOMM();

// ---- Server channels ----
bool RfRegisterResponder(u8 port, u16 psm, u8 channel, RFCOMMCallbacks* callbacks);
bool RfUnregisterResponder(u8 port);
TRfReg* GetRegisteredResponder(u8 channel);
void RfValidateCallbacks(RFCOMMCallbacks* callbacks);

// ---- Data links ----
_TDLCI* RfCreateCon(u8 port, const BD_ADDR* address, u16 psm, u8 serverChannel, u16 packetType,
                    u8 pageScanRepetitionMode, u8 pageScanMode, u8 allowRoleSwitch, bool authentication,
                    bool encryption, RFCOMMCallbacks* callbacks);
bool RfCloseCon(_TDLCI* link);
// Sends the buffer's data (at offset 20 or more, one spare octet behind it) as one frame. True:
// the stack owns the buffer. False: the caller keeps it unchanged.
bool RfSendData(_TDLCI* link, TStackBuffer* buffer);
u16 RfGetOptimumWriteSize(const _TDLCI* link);
u8 RfGetDLCI(const _TDLCI* link);
bool RfGetInitiator(const _TDLCI* link);
// The user has consumed one whole received frame.
void RfIncreaseCredits(_TDLCI* link);
void RfSetStat(_TDLCI* link, u8 signals, u8 breakSignal);
// Sends the port settings to the peer; false (nothing sent) without a link, or when their values
// are what was last agreed with the peer on this link.
bool RfSetRPN(_TDLCI* link, const TRPS* settings);
void RfFlowControl(_TDLCI* link, bool allow);
void RfMultiplexerFlowControl(_TDLCI* link, bool on);
_TDLCI* RfFirstUsedDLCI();
using TRfPingCallback = void (*)(u16 length, const u8* pattern);
bool RfPing(_TRfSM* mux, u8 length, const u8* pattern, TRfPingCallback callback);
bool RfPingDLCI(_TDLCI* link, u8 length, const u8* pattern, TRfPingCallback callback);
void RfSetMinimumConnectionDuration(_TDLCI* link, u32 milliseconds);
