// L2CAP entry points. This layer is built up in two steps: today it holds the link-level
// handling that the HCI level calls into (links coming up and going down, packet completions,
// received ACL packets, and the security events of a link: authentication, encryption, link
// keys and PINs). Channels, registrations and signalling come with the channel layer; until then
// no channel exists, so received ACL data has nobody to go to and is dropped.
#pragma once

#include "stack/core/stack_buffer.h"
#include "stack/core/timer_list.h"
#include "stack/l2cap/l2cap_requests.h"

struct TL2capState {
  u16 DefaultPacketType = 0x0800;
  u16 DefaultPayloadSize = 545;
  int AuthenticationRedone = 0;
  TTimerHandleListStruct IdleACLTimers{};
  TL2RequestState requests;
};

inline constexpr u16 kDefaultPacketType = 0x0800;
inline constexpr int kMaxAuthenticationRetries = 32;
// Reasons seen by the users of a channel or link.
inline constexpr int kReasonControllerRefused = 2;
inline constexpr int kReasonConnectTimeout = 4;
inline constexpr int kReasonControllerReset = 0x102;

void ResetL2CAP();
void ShutdownL2CAP();
void L2SetPacketType(u16 packetType);

// From the lower transport and the HCI level.
void L2CAP_IncomingPacket(TStackBuffer* buffer);
void L2PacketDone(u16 handle, u16 cookie, u16 tag);
bool L2CAP_ConnectReq2(u16 handle, bool openChannels);
void L2NoConnection(const BD_ADDR* address, int reason);
void L2Disconnection(u16 handle, int reason);
void L2TotalDisconnection();
bool L2ConActiveWithShortTO();
bool CHInUse(u16 handle);

// Security events of a link, and the host's late answers.
void L2AuthentiCompleted(u16 handle, u8 status);
void L2EncryptionChanged(u16 handle, u8 status, u8 enable);
void L2LinkKeyReq(const BD_ADDR* address);
void L2ReplyToLinkKeyReq(int result, const BD_ADDR* address, const u8 key[16]);
void L2LinkKeyNotification(const BD_ADDR* address, const u8 key[16], u8 keyType);
void L2PINReq(const BD_ADDR* address);
