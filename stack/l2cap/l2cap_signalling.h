// The commands the stack sends on the signalling channel, and the handling of those it
// receives. Requests (Connection, Configuration, Disconnection, Echo) are outstanding until
// their answer arrives or their timer runs out (l2cap_requests.h).
#pragma once

#include "stack/l2cap/l2cap_channels.h"
#include "stack/l2cap/l2cap_requests.h"
#include "stack/l2cap/l2cap_signalling_codec.h"

// Command Reject reasons.
inline constexpr u16 kRejectNotUnderstood = 0;
inline constexpr u16 kRejectSignallingMtuExceeded = 1;
inline constexpr u16 kRejectInvalidCid = 2;

// Configuration Response results.
inline constexpr u16 kConfigSuccess = 0;
inline constexpr u16 kConfigUnacceptable = 1;
inline constexpr u16 kConfigUnknownOptions = 3;

void SendConnectReq(TUsedCIDs* channel);
void SendConnectRsp(u16 handle, u8 identifier, u16 dcid, u16 scid, u16 result, u16 status);
void SendDisconnectReq(TUsedCIDs* channel);
void SendDisconnectRsp(u16 handle, u8 identifier, u16 dcid, u16 scid);
void SendCommandReject(u16 handle, u8 identifier, u16 reason, const u8* data, u16 dataLength);
// Sends a finished signalling packet on the link (one ACL packet, cookie 0).
void SendSignalling(u16 handle, TStackBuffer* packet);

// Drops the signalling frame being joined on the link (the link goes), or on every link (the
// layer is reset or shut down).
void L2DropSignallingFrame(u16 handle);
void L2DropAllSignallingFrames();

// Handles one command received on the signalling channel of link `handle`.
void BearbeiteSignallingPaket(const TCommand& command, u16 handle);
// Handles the expiry of one of the stack's requests.
void L2TimerExpired(const TUsedIDs& request);
