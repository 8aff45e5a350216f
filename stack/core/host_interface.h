// Everything the stack requires of its host, in one place.
//
// The stack talks to the world only through this header: the five-slot table handed to
// BT_Startup, and the host operations the stack calls by name (memory, timers, the lower serial
// port, link keys and PINs, connection policy, the control channel). The named operations are
// free functions; each forwards to the host object of the stack instance that is running
// (see stack/stack_instance.h), so that one process can run several stacks, as the
// stack-to-stack tests do. A host implements TStackHost.
#pragma once

#include "stack/core/bt_types.h"

struct TStackBuffer;
struct TRPS;

// The table of host functions handed to BT_Startup; the stack keeps its own copy.
struct TTcbSystemFunctions {
  u32 (*GetTimeStamp)();                                  // milliseconds
  const char* (*GetLocalName)();                          // NUL-terminated, copied at once
  void (*StackError)(int code);                           // kStackError… below
  void (*RemoteNameKnown)(const BD_ADDR* address, const char* name);  // name null on failure
  void (*BasebandDown)();                                 // the last ACL link has gone
};

// Error codes passed to StackError.
inline constexpr int kStackErrorHardware = 1;
inline constexpr int kStackErrorDataBufferOverflow = 2;
inline constexpr int kStackErrorVendorEvent = 3;
inline constexpr int kStackErrorNoMemory = 7;
// A queued command the controller never answered; the queue went on without it.
inline constexpr int kStackErrorCommandTimeout = 8;
// The lower transport's out queue was full; a packet was refused.
inline constexpr int kStackErrorOutQueueFull = 9;
// The controller's buffer size could not be read (refused, unreadable, or no ACL buffers);
// ACL data waits until it is read again after the next controller reset.
inline constexpr int kStackErrorControllerBuffers = 10;

// Host answer codes for the stack's questions.
inline constexpr int kHostAnswerNo = 0;
inline constexpr int kHostAnswerNow = 1;
inline constexpr int kHostAnswerPending = 2;

// Value in the low 16 bits of AddTimerEvent's seconds: do not arm, only return a handle.
inline constexpr int kTimerDoNotArm = 0xFFFF;

using THostTimer = void*;

// The operations a host implements. Defaults that are neutral answers are given where the
// stack can live without the host's opinion; the rest must be implemented.
class TStackHost {
 public:
  virtual ~TStackHost() = default;

  // Memory: every record and buffer of the stack comes from here. Null when memory runs out.
  virtual void* AllocateMemory(std::size_t size) = 0;
  virtual void FreeMemory(void* block) = 0;

  // One-shot timers in whole seconds; on expiry the host calls HtTimerExpired(context) once.
  // After ClearTimerEvent returns, HtTimerExpired is never called for that timer.
  virtual THostTimer AddTimerEvent(int seconds, void* context) = 0;
  virtual void ClearTimerEvent(THostTimer timer) = 0;

  // Lower serial port: one read and one write outstanding at most.
  virtual void LsNeedToRead(u16 count, u8* destination) = 0;
  virtual u16 LsRead(u16 count, u8* destination) = 0;
  virtual u16 LsWrite(u16 count, const u8* source) = 0;

  // Link keys and PINs.
  virtual int HsProvideLinkKey(const BD_ADDR* /*address*/, u8 /*key*/[16]) { return kHostAnswerNo; }
  virtual void HsLinkKeyNotification(const BD_ADDR* /*address*/, const u8 /*key*/[16], u8 /*type*/) {}
  virtual void HsInvalidateLinkKey(const BD_ADDR* /*address*/) {}
  virtual int HsProvidePIN(const BD_ADDR* /*address*/, char /*pin*/[20]) { return kHostAnswerNo; }

  // Connection policy.
  virtual int HsAcceptCon(const BD_ADDR* /*address*/, u16 /*psm*/) { return kHostAnswerNo; }
  virtual bool HsAskAuthenticateLink(const BD_ADDR* /*address*/, u16 /*psm*/) { return false; }
  virtual bool HsWantEncryptionForServerPorts(const BD_ADDR* /*address*/, u16 /*psm*/) { return false; }
  virtual void HsAuthorizationResult(const BD_ADDR* /*address*/, bool /*flag*/) {}

  // Virtual ports: the events of the link each port number names, and its received data.
  virtual void HsConCompleted(u8 /*port*/) {}
  virtual void HsConFailed(u8 /*port*/, int /*reason*/) {}
  virtual void HsDisconnection(u8 /*port*/, int /*reason*/, const BD_ADDR* /*address*/) {}
  virtual void HsWriteDone(u8 /*port*/) {}
  // False when no open device takes the data (it is then discarded).
  virtual bool HsReadAvailable(u8 /*port*/, const u8* /*data*/, u16 /*length*/) { return false; }
  // The peer's modem status, port negotiation and line status for a port, and what the port
  // reports of itself.
  virtual void HsSetMSC(u8 /*port*/, u8 /*status*/, u8 /*breakSignal*/) {}
  virtual void HsSetRPN(u8 /*port*/, const TRPS* /*requested*/, TRPS* /*reply*/) {}
  virtual u8 HsGetLineStatus(u8 /*port*/) { return 0; }
  virtual void HsSetRLS(u8 /*port*/, u8 /*lineStatus*/) {}
  virtual void HsGetRPS(u8 /*port*/, TRPS* /*settings*/) {}
  virtual void HsRFCOMMCommandAcknowledged(u8 /*port*/, u8 /*command*/) {}

  // Control channel: called last by BT_Reset, to register the HCI monitoring callbacks.
  virtual void ResetC99() {}
  // The control port (number 99) opened and closed, and the octets its user wrote; returns how
  // many were taken.
  virtual void CiCreateCon() {}
  virtual void CiCloseCon() {}
  virtual u16 CiHL2BT(u16 /*length*/, const u8* /*data*/) { return 0; }
  // SDP channel events and PDUs that no query of the stack's own SDP client is concerned with:
  // the control channel runs SDP queries of its own over them. CiIncomingData takes the buffer;
  // a host without a control channel returns false and the stack frees it.
  virtual void CiConEstablished(const BD_ADDR* /*address*/, u16 /*lcid*/, u16 /*psm*/) {}
  virtual void CiNoCon(const BD_ADDR* /*address*/, int /*reason*/) {}
  virtual void CiDisconnection(u16 /*lcid*/, int /*reason*/) {}
  virtual bool CiIncomingData(u16 /*lcid*/, u16 /*length*/, TStackBuffer* /*buffer*/) { return false; }
};

// The host operations as the stack calls them, by name. Each reaches the running instance's host.
void* HsAllocMem(std::size_t size);
void HsFreeMem(void* block);
THostTimer AddTimerEvent(int seconds, void* context);
void ClearTimerEvent(THostTimer timer);
void LsNeedToRead(u16 count, u8* destination);
u16 LsRead(u16 count, u8* destination);
u16 LsWrite(u16 count, const u8* source);
int HsProvideLinkKey(const BD_ADDR* address, u8 key[16]);
void HsLinkKeyNotification(const BD_ADDR* address, const u8 key[16], u8 type);
void HsInvalidateLinkKey(const BD_ADDR* address);
int HsProvidePIN(const BD_ADDR* address, char pin[20]);
int HsAcceptCon(const BD_ADDR* address, u16 psm);
bool HsAskAuthenticateLink(const BD_ADDR* address, u16 psm);
bool HsWantEncryptionForServerPorts(const BD_ADDR* address, u16 psm);
void HsAuthorizationResult(const BD_ADDR* address, bool flag);
void HsConCompleted(u8 port);
void HsConFailed(u8 port, int reason);
void HsDisconnection(u8 port, int reason, const BD_ADDR* address);
void HsWriteDone(u8 port);
bool HsReadAvailable(u8 port, const u8* data, u16 length);
void HsSetMSC(u8 port, u8 status, u8 breakSignal);
void HsSetRPN(u8 port, const TRPS* requested, TRPS* reply);
u8 HsGetLineStatus(u8 port);
void HsSetRLS(u8 port, u8 lineStatus);
void HsGetRPS(u8 port, TRPS* settings);
void HsRFCOMMCommandAcknowledged(u8 port, u8 command);
void ResetC99();
void CiCreateCon();
void CiCloseCon();
u16 CiHL2BT(u16 length, const u8* data);
void CiConEstablished(const BD_ADDR* address, u16 lcid, u16 psm);
void CiNoCon(const BD_ADDR* address, int reason);
void CiDisconnection(u16 lcid, int reason);
// Hands the buffer to the control channel, which then owns it.
void CiIncomingData(u16 lcid, u16 length, TStackBuffer* buffer);

// ---- Entry points the host calls in the stack (declared in their layers' headers) ----
// Frame (stack/core/stack_frame.h): BT_Startup, BT_Reset, BT_Shutdown, MiGetLastError,
//   TlAllocBuf, TlAdjBufStart, htons, htonl, MiBD_ADDRcpy, the UUID helpers.
// Timers (stack/core/timer_list.h): HtTimerExpired.
// Lower transport (stack/hci/lower_transport.h): LtReadDataAvailable, LtWriteDone, LtStop.
// HCI (stack/hci/hci_commands.h, hci_events.h): the HCI_ commands, HcSetForceBeingMaster,
//   HcSetTryBeingMaster, HcGetLocalBD_ADDR, HcGetCommandQueueLen, HcBBActive,
//   HcRegisterMonitoringCB.
// ACL links (stack/hci/acl_links.h): IsInitiator.
// L2CAP (stack/l2cap/l2cap.h): L2SetPacketType, L2ReplyToLinkKeyReq, L2AuthorizeDev, ...
