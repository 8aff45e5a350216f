// Channel records: one per L2CAP channel, from the request that makes it until it is removed,
// with its state, the two sides' channel ids and configuration, its own callbacks, its timers
// and the payload it is reassembling.
//
// Everything that arrives from a remote device names a channel by our channel id, which is only
// unique together with the link: lookups for remote input always match the handle as well.
#pragma once

#include "stack/core/dll_list.h"
#include "stack/core/timer_list.h"
#include "stack/l2cap/l2cap_fragments.h"
#include "stack/l2cap/l2cap_registrations.h"

enum TChannelState : int {
  ChClosed = 0,            // made for an incoming request; nothing answered yet
  ChW4ConnectRsp = 1,      // the stack's Connection Request is outstanding
  ChConfig = 2,            // configuration in progress (20-second timer)
  ChOpen = 3,              // data may flow
  ChW4DisconnectRsp = 4,   // the stack's Disconnection Request is outstanding
  ChW4Authentication = 5,  // waiting for the link's authentication
  ChW4Authorization = 6,   // waiting for the user's authorization
  ChW4Encryption = 7,      // waiting for the link's encryption
};

struct TUsedCIDs : _TDLLElem {
  u16 lcid;
  u16 rcid;            // 0 until known
  u16 handle;
  u16 psm;
  bool outgoing;       // we asked for the channel
  TCBStruct callbacks;
  u8 pendingId;        // the stack's outstanding request on the channel, 0 when none
  u8 connReqId;        // the peer's Connection Request
  u8 configReqId;      // the peer's last accepted Configuration Request
  u16 localMTU;        // the largest payload we take
  u16 peerMTU;         // the largest payload the peer takes
  u16 payloadLimit;
  TQoS flow;           // the peer's flow specification
  u16 peerFlushTimeout;
  bool reconfiguring;  // the peer reconfigures an open channel
  bool shortTimeout;
  TChannelState state;
  bool ourConfigAccepted;
  bool peerConfigAccepted;
  TTimerHandleListStruct configTimers;  // configuration and security-wait timers, id = lcid
  TL2Reassembly reassembly;
};

// The most channels a remote device may hold open (or opening) to us on one link: every one
// costs a record, timers and the time to find channels, and nothing a peer needs comes near.
// Channels we opened do not count.
inline constexpr int kMaxRemoteChannelsPerLink = 16;

// Channel time limits.
inline constexpr u32 kConfigSeconds = 20;
inline constexpr u32 kIdleLinkSeconds = 10;
// How long a channel waits for authentication, the user's authorization or encryption before
// it fails: as long as the user has to type a PIN.
inline constexpr u32 kSecurityWaitSeconds = 120;

// Removal reasons of the layer (besides HCI statuses and reasons).
inline constexpr int kReasonPeerDisconnected = 0x13;
inline constexpr int kReasonLocalDisconnect = 0x16;
inline constexpr int kReasonEncryptionFailed = 0x100;
inline constexpr int kReasonAuthenticationFailed = 0x101;
inline constexpr int kReasonRequestTimeout = 0x103;
inline constexpr int kReasonRefused = 0x104;
inline constexpr int kReasonPeerRefusedBase = 0x1000;

// A new record at the end of the list with the lowest free lcid from 0x0040 and the defaults;
// null when no memory (or no lcid) is left.
TUsedCIDs* AddCID(u16 handle, u16 psm, bool outgoing, const TCBStruct& callbacks, u16 receiveMtu);
// Our own lookups, by the local channel id only.
TUsedCIDs* FindCID(u16 lcid);
// Lookups for what a remote device sent on link `handle`.
TUsedCIDs* FindCIDOnLink(u16 handle, u16 lcid);
TUsedCIDs* FindRcidOnLink(u16 handle, u16 rcid);
// How many channels on link `handle` the remote device asked for.
int RemoteChannelsOnLink(u16 handle);
// The first channel of the list, and the one after `channel`.
TUsedCIDs* FirstCID();
TUsedCIDs* NextCID(const TUsedCIDs* channel);

// Removes the channel: its timers, request and half-joined payload go with it, its user is told
// (NoCon before it was open, DisconIndi after), and its link is taken down at once or after the
// idle time when no other channel uses it.
void DelCID(TUsedCIDs* channel, int reason, bool disconnectNow);
// The same, for a channel whose link record is gone already: `address` was its device's.
void DelCIDOfDevice(TUsedCIDs* channel, int reason, bool disconnectNow, const BD_ADDR* address);
// Frees every channel record without telling anybody (reset and shutdown).
void FreeAllChannels();

void EnterConfigState(TUsedCIDs* channel);
void EnterOpenState(TUsedCIDs* channel);
// Starts (or restarts) the time limit of a channel that waits for a security step.
void StartSecurityWait(TUsedCIDs* channel, u32 seconds);
void StopSecurityWait(TUsedCIDs* channel);

// The link's idle timer: the link is taken down when it runs out and the link is still unused.
void StartIdleTimer(u16 handle);
void StopIdleTimer(u16 handle);
void InitIdleTimers();
