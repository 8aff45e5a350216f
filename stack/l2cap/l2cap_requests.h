// The stack's outstanding signalling requests: each has an identifier of its own (1 to 255,
// never one in use), the channel it is for, and a timer for its answer. A request ends when its
// answer arrives, when its channel goes, or when its timer expires; the channel layer decides
// what an expiry means.
#pragma once

#include "stack/core/bt_types.h"
#include "stack/core/timer_list.h"

enum TReqSent : u8 {
  ConnectReqSent = 1,
  DisconnectReqSent = 2,
  ConfigReqSent = 3,
  EchoReqSent = 4,
};

struct TUsedIDs {
  u8 identifier;
  TReqSent kind;
  u16 lcid;                    // the channel the request is for (0: none, e.g. an echo)
  TTimerHandleStruct* timer;   // element of the request timers, null when none runs
};

inline constexpr int kMaxOutstandingRequests = 32;
// Every request waits this long for its answer; a pending Connection Response extends it.
inline constexpr u32 kRequestSeconds = 5;
inline constexpr u32 kPendingConnectionSeconds = 90;

// Called when a request's timer expires, with the request (its timer already gone). The request
// ends after the call.
using TRequestTimedOut = void (*)(const TUsedIDs& request);

struct TL2RequestState {
  TUsedIDs UsedIDs[kMaxOutstandingRequests] = {};
  int AnzahlUsedIDs = 0;
  u8 LastIdentifier = 0;
  TTimerHandleListStruct EventTimers{};
  TRequestTimedOut TimedOut = nullptr;
};

// Forgets every request and stops their timers; `timedOut` is told of later expiries.
void L2ResetRequests(TRequestTimedOut timedOut);
void L2ShutdownRequests();
// Starts a request of `kind` for channel `lcid` with a timer of `seconds`. Returns its
// identifier; 0 when 32 requests are outstanding already (the request then goes out with
// identifier 0 and no timer, and no answer can be matched to it).
u8 NewEventEx(u32 seconds, u16 lcid, TReqSent kind);
// The outstanding request with this identifier, or null. Identifier 0 is never outstanding.
TUsedIDs* FindID(u8 identifier);
// Ends the request with this identifier (its timer stops). Nothing when there is none.
void DelID(u8 identifier);
// Ends every request of the channel: a channel that goes leaves no timer that could act on a
// new channel that reuses its id.
void DelIDsOfChannel(u16 lcid);
// Runs the request's timer afresh with `seconds` (a pending answer buys time).
void ReplaceRequestTimer(u8 identifier, u32 seconds);
