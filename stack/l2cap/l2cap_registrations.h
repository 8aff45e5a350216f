// Registrations: a higher layer (RFCOMM, SDP, the control channel) registers for a PSM with a
// table of callbacks. The stack opens channels for it on request and offers it the channels
// remote devices open to its PSM. A registration also holds its outstanding connection
// requests, one record per remote address, until the link is up and the channel exists.
#pragma once

#include "stack/core/dll_list.h"
#include "stack/core/stack_buffer.h"
#include "stack/l2cap/l2cap_signalling_codec.h"

struct TUsedCIDs;

// The callbacks of a registration, in their fixed order. L2RegisterHL fills null slots with the
// defaults; every channel keeps its own copy.
struct TCBStruct {
  // A remote device asked for a channel to the PSM; the callee answers with L2CA_ConnectRsp.
  void (*ConnectIndi)(const BD_ADDR* address, u16 lcid, u16 psm, u8 identifier);
  // The peer's Configuration Request was read; the callee answers with L2CA_ConfigRsp.
  void (*ConfigIndi)(u16 lcid, u16 mtu, TQoS flow, u16 flushTimeout, bool noOptions);
  // A channel that was being configured, was open or was being disconnected has gone.
  void (*DisconIndi)(u16 lcid, int reason);
  void (*QoSViolationIndi)(const BD_ADDR* address);
  // The stack's Connection or Configuration Request timed out; the channel goes next.
  void (*TimeOutIndi)(u16 lcid, int value);
  // A whole payload arrived; the callee owns the buffer (data = payload).
  void (*ReadData)(u16 lcid, u16 length, TStackBuffer* buffer);
  // A channel failed before it was open, or a connection request could not be carried out.
  void (*NoCon)(const BD_ADDR* address, int reason);
  // The channel is open (not said again after a reconfiguration).
  void (*ConEstablished)(const BD_ADDR* address, u16 lcid, u16 psm);
  // The peer answered the stack's Connection Request with success (0) or pending (1).
  void (*ConnectCfm)(u16 lcid, u16 result, u16 status, TUsedCIDs* channel);
  // The peer answered the stack's Configuration Request.
  void (*ConfigCfm)(u16 result, u16 localMtu, u16 peerMtu, TQoS flow, u16 flushTimeout);
  // The stack's Disconnection Request was answered (0) or timed out (0xEEEE).
  void (*DisconnectCfm)(u16 lcid, u16 result);
  // The peer asked to disconnect the channel.
  void (*DisconIndi2)(u8 identifier, u16 lcid, u16 reason);
  // The user is being asked for the PIN of the channel's link: time to lengthen time-outs.
  void (*PINPending)(u16 lcid);
  // A packet written with L2CA_WriteData has gone to the controller (tag 0 for leading pieces).
  void (*PacketDone)(u16 lcid, u16 tag);
  // Whether the registering layer offers a service of this 128-bit UUID.
  bool (*UUIDSupported)(const u8 uuid[16]);
};

// An outstanding connection request of a registration.
struct TRegHL_BD_ADDR : _TDLLElem {
  BD_ADDR address;
  bool shortTimeout;
};

struct TRegHL : _TDLLElem {
  _TDLLAnchor pending;  // TRegHL_BD_ADDR records
  u16 psm;              // 0: every PSM
  u16 requestedPsm;     // PSM 0 only: the PSM of the last connection request served
  u16 receiveMtu;       // the largest payload its channels take (672 unless set)
  TCBStruct callbacks;
};

// The receive MTU every channel has unless its registration asks for another: the value a
// peer should assume when it is not told (the stack tells it all the same).
inline constexpr u16 kL2DefaultMtu = 672;
// The smallest MTU a channel may have, and the largest payload the stack takes on a channel.
inline constexpr u16 kL2MinimumMtu = 48;
inline constexpr u16 kL2LargestReceiveMtu = 16384;

// Last errors of the layer.
inline constexpr int kL2ErrorUnknownChannel = 201;
inline constexpr int kL2ErrorRequestTimeout = 202;
inline constexpr int kL2ErrorConfigTimeout = 204;
inline constexpr int kL2ErrorWriteRefused = 206;
inline constexpr int kL2ErrorPsmRegistered = 211;
inline constexpr int kL2ErrorNoChannelRecord = 212;
inline constexpr int kL2ErrorPsmNotRegistered = 214;
inline constexpr int kL2ErrorNoChannelToAuthorize = 215;

bool L2RegisterHL(u16 psm, const TCBStruct* callbacks);
bool L2UnregisterResponder(u16 psm);
bool L2UUIDSupported(const u8 uuid[16]);
// Sets the receive MTU of the registration's future channels (48 up to 16384), which the
// stack announces in its Configuration Request. False when the PSM is not registered or the
// value is out of range.
bool L2SetReceiveMtu(u16 psm, u16 mtu);

// The registration for exactly this PSM, or null.
TRegHL* FindRegHL(u16 psm);
// The registration that takes incoming channels for `psm`: its own, else one for every PSM.
TRegHL* FindRegHLForIncoming(u16 psm);
bool AddRegHL_BD_ADDR(TRegHL* registration, const BD_ADDR* address, bool shortTimeout);
// Frees the registration's pending records for `address`; returns how many there were.
int DelRegHL_BD_ADDR(TRegHL* registration, const BD_ADDR* address);
// The first pending record of the registration for `address`, or null.
TRegHL_BD_ADDR* FindRegHL_BD_ADDR(TRegHL* registration, const BD_ADDR* address);
// Frees every registration and its pending records (stack reset and shutdown).
void FreeAllRegistrations();

// The defaults of the callback slots.
void L2ConnectIndi(const BD_ADDR* address, u16 lcid, u16 psm, u8 identifier);  // the policy
void L2ConfigIndi(u16 lcid, u16 mtu, TQoS flow, u16 flushTimeout, bool noOptions);
void L2ReadData(u16 lcid, u16 length, TStackBuffer* buffer);
void L2ConnectCfm(u16 lcid, u16 result, u16 status, TUsedCIDs* channel);
void L2DisconIndi2(u8 identifier, u16 lcid, u16 reason);
