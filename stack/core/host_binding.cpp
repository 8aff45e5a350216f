// The host operations as the stack calls them: each forwards to the host of the running stack.
#include "stack/core/host_interface.h"

#include "stack/core/stack_buffer.h"
#include "stack/stack_instance.h"

namespace {
// Looked up afresh on each call, so a call follows whichever stack is current at that moment. A
// stack must be current and its host set before anything below is called.
TStackHost& Host() { return *CurrentStack().host; }
}

// Null from the host is passed on, so callers must check it, as TlAllocBuf does. Free the block
// while the same stack is current, or it goes to another host.
void* HsAllocMem(std::size_t size) { return Host().AllocateMemory(size); }
void HsFreeMem(void* block) {
  // Null is dropped here, so hosts need not handle it in FreeMemory.
  if (block != nullptr) Host().FreeMemory(block);
}
// The seconds go through unaltered, so a kTimerDoNotArm in the low 16 bits is left for the host to
// interpret.
THostTimer AddTimerEvent(int seconds, void* context) { return Host().AddTimerEvent(seconds, context); }
void ClearTimerEvent(THostTimer timer) {
  // A null handle means no timer, so callers may clear one they never set.
  if (timer != nullptr) Host().ClearTimerEvent(timer);
}
void LsNeedToRead(u16 count, u8* destination) { Host().LsNeedToRead(count, destination); }
u16 LsRead(u16 count, u8* destination) { return Host().LsRead(count, destination); }
u16 LsWrite(u16 count, const u8* source) { return Host().LsWrite(count, source); }
int HsProvideLinkKey(const BD_ADDR* address, u8 key[16]) { return Host().HsProvideLinkKey(address, key); }
void HsLinkKeyNotification(const BD_ADDR* address, const u8 key[16], u8 type) {
  Host().HsLinkKeyNotification(address, key, type);
}
void HsInvalidateLinkKey(const BD_ADDR* address) { Host().HsInvalidateLinkKey(address); }
int HsProvidePIN(const BD_ADDR* address, char pin[20]) { return Host().HsProvidePIN(address, pin); }
// MiAskAcceptCon answers for PSM 1 itself and comes here only for other PSMs.
int HsAcceptCon(const BD_ADDR* address, u16 psm) { return Host().HsAcceptCon(address, psm); }
bool HsAskAuthenticateLink(const BD_ADDR* address, u16 psm) { return Host().HsAskAuthenticateLink(address, psm); }
bool HsWantEncryptionForServerPorts(const BD_ADDR* address, u16 psm) {
  return Host().HsWantEncryptionForServerPorts(address, psm);
}
void HsAuthorizationResult(const BD_ADDR* address, bool flag) { Host().HsAuthorizationResult(address, flag); }
void HsConCompleted(u8 port) { Host().HsConCompleted(port); }
void HsConFailed(u8 port, int reason) { Host().HsConFailed(port, reason); }
void HsDisconnection(u8 port, int reason, const BD_ADDR* address) { Host().HsDisconnection(port, reason, address); }
void HsWriteDone(u8 port) { Host().HsWriteDone(port); }
// A false result goes back to the caller; nothing is released here, unlike in CiIncomingData.
bool HsReadAvailable(u8 port, const u8* data, u16 length) { return Host().HsReadAvailable(port, data, length); }
void HsSetMSC(u8 port, u8 status, u8 breakSignal) { Host().HsSetMSC(port, status, breakSignal); }
void HsSetRPN(u8 port, const TRPS* requested, TRPS* reply) { Host().HsSetRPN(port, requested, reply); }
u8 HsGetLineStatus(u8 port) { return Host().HsGetLineStatus(port); }
void HsSetRLS(u8 port, u8 lineStatus) { Host().HsSetRLS(port, lineStatus); }
void HsGetRPS(u8 port, TRPS* settings) { Host().HsGetRPS(port, settings); }
void HsRFCOMMCommandAcknowledged(u8 port, u8 command) { Host().HsRFCOMMCommandAcknowledged(port, command); }
void ResetC99() { Host().ResetC99(); }
void CiCreateCon() { Host().CiCreateCon(); }
void CiCloseCon() { Host().CiCloseCon(); }
u16 CiHL2BT(u16 length, const u8* data) { return Host().CiHL2BT(length, data); }
void CiConEstablished(const BD_ADDR* address, u16 lcid, u16 psm) { Host().CiConEstablished(address, lcid, psm); }
void CiNoCon(const BD_ADDR* address, int reason) { Host().CiNoCon(address, reason); }
void CiDisconnection(u16 lcid, int reason) { Host().CiDisconnection(lcid, reason); }
void CiIncomingData(u16 lcid, u16 length, TStackBuffer* buffer) {
  // True means the host has taken the buffer; on false it is freed here, after zeroing if
  // wipeOnFree is set. Either way the caller must not touch the buffer after this call.
  if (!Host().CiIncomingData(lcid, length, buffer)) TlFreeBuf(buffer);
}
