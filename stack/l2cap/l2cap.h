// L2CAP: channels over the ACL links. Higher layers register for a PSM (l2cap_registrations.h)
// and then open, configure, use and close channels with the L2CA_ operations below; the HCI
// level hands L2CAP every received ACL packet, packet completion, link change and security
// event. The layer's files, one concern each:
//   l2cap_registrations    registrations by PSM, their pending requests, default callbacks
//   l2cap_channels         channel records, their states, timers and removal
//   l2cap_channel_ids      the local channel ids in use
//   l2cap_channel_ops      the L2CA_ operations of the higher layers
//   l2cap_signalling_*     the signalling channel: codec, outstanding requests, commands
//   l2cap_data             received ACL packets and packet completions
//   l2cap_fragments        fragmentation and reassembly of frames
//   l2cap_links            links up and down, controller reset, module reset and shutdown
//   l2cap_connection_policy  the default answer to incoming channels, the user's authorization
//   l2cap_link_security    authentication, encryption, link keys and PINs
#pragma once

#include "stack/core/stack_buffer.h"
#include "stack/core/timer_list.h"
#include "stack/hci/acl_links.h"
#include "stack/l2cap/l2cap_channel_ids.h"
#include "stack/l2cap/l2cap_channels.h"
#include "stack/l2cap/l2cap_registrations.h"
#include "stack/l2cap/l2cap_requests.h"

// Devices the host exempts from authentication of incoming channels; empty unless the host sets
// some, so that by default every device is treated alike.
inline constexpr int kMaxAuthenticationExemptDevices = 8;

// A signalling frame being joined from ACL packets on link `handle`; the slot is free while its
// reassembly holds no buffer. One frame per link at most is ever in progress.
struct TL2SignallingFrame {
  u16 handle = 0;
  TL2Reassembly reassembly;
};

struct TL2capState {
  u16 DefaultPacketType = 0x0800;
  u16 DefaultPayloadSize = 545;
  int AuthenticationRedone = 0;
  TTimerHandleListStruct IdleACLTimers{};
  TL2RequestState requests;
  _TDLLAnchor RegHLAnchor{};
  _TDLLAnchor UsedCIDsAnchor{};
  TL2ChannelIds ChannelIds{};
  TL2SignallingFrame SignallingFrames[kMaxAclLinks] = {};
  BD_ADDR ExemptDevices[kMaxAuthenticationExemptDevices] = {};
  int ExemptDeviceCount = 0;
};

inline constexpr u16 kDefaultPacketType = 0x0800;
inline constexpr u16 kDefaultPayloadSize = 545;
inline constexpr int kMaxAuthenticationRetries = 32;
// Reasons seen by the users of a channel or link.
inline constexpr int kReasonControllerRefused = 2;
inline constexpr int kReasonConnectTimeout = 4;
inline constexpr int kReasonControllerReset = 0x102;

// Connection Response results and statuses.
inline constexpr u16 kConnectSuccess = 0;
inline constexpr u16 kConnectPending = 1;
inline constexpr u16 kConnectRefusedPsm = 2;
inline constexpr u16 kConnectRefusedSecurity = 3;
inline constexpr u16 kConnectRefusedNoResources = 4;
inline constexpr u16 kPendingAuthentication = 1;
inline constexpr u16 kPendingAuthorization = 2;
// DisconnectCfm's result when the peer never answered.
inline constexpr u16 kDisconnectTimedOut = 0xEEEE;

void ResetL2CAP();
void ShutdownL2CAP();
void L2SetPacketType(u16 packetType);

// ---- For the higher layers ----
void L2CA_ConnectReq(u16 psm, const BD_ADDR* address, u16 packetType, u8 pageScanRepetitionMode, u8 pageScanMode,
                     u16 clockOffset, u8 allowRoleSwitch, bool authentication, bool encryption, bool shortTimeout);
void L2CA_ConnectRsp(u8 identifier, u16 lcid, u16 result, u16 status);
void L2CA_ConfigRsp(u16 lcid, u16 mtu, TQoS flow);
void L2CA_DisconnectReq(u16 lcid);
// Sends the buffer's data as one payload on an open channel (9 octets of header room needed).
// True: the stack owns the buffer. False (last error 206): the caller keeps it; the channel is
// unknown or not open, the payload is longer than the peer takes, or nothing could be queued.
bool L2CA_WriteData(u16 lcid, TStackBuffer* buffer);
u16 L2GetPayloadSize(u16 lcid);
const BD_ADDR* L2CID2BD_ADDR(u16 lcid);
// The stack's own Configuration Request on the channel: one option, the channel's receive MTU.
void LP_EmptyConfigureRequest(TUsedCIDs* channel);

// ---- For the host ----
// The devices whose incoming channels are never authenticated (at most 8; the rest is ignored).
void L2SetAuthenticationExemptDevices(const BD_ADDR* addresses, int count);
// The user's answer to the question whether the device may use the service on `psm`.
void L2AuthorizeDev(const BD_ADDR* address, u16 psm, bool granted);
bool AskAuthenticateLink(const BD_ADDR* address, u16 psm);

// ---- Before the radio closes ----
// Every channel and link is ended on the air before the radio closes, as when its users close
// them one by one, so that no peer keeps a link this side has forgotten. The host calls these
// again and again while it waits (outside the stack in between, so that the answers come in);
// each call asks only for what has not been asked yet. (l2cap_close_links.cpp)
// True while some channel remains, in whatever state.
bool L2ChannelsRemain();
// Sends a Disconnection Request on every channel that is open or being configured; a channel
// not yet that far goes with its link. True while some channel remains.
bool L2DisconnectAllChannels();
// Asks the controller to disconnect every open link (reason 0x13, the user ended the
// connection). True while a link is being made, is open or is being disconnected.
bool L2DisconnectAllLinks();

// ---- From the lower transport and the HCI level ----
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
