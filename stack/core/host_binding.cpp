// The host operations as the stack calls them: each forwards to the host of the running stack.
#include "stack/core/host_interface.h"
#include "stack/stack_instance.h"

namespace {
TStackHost& Host() { return *CurrentStack().host; }
}

void* HsAllocMem(std::size_t size) { return Host().AllocateMemory(size); }
void HsFreeMem(void* block) {
  if (block != nullptr) Host().FreeMemory(block);
}
THostTimer AddTimerEvent(int seconds, void* context) { return Host().AddTimerEvent(seconds, context); }
void ClearTimerEvent(THostTimer timer) {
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
int HsAcceptCon(const BD_ADDR* address, u16 psm) { return Host().HsAcceptCon(address, psm); }
bool HsAskAuthenticateLink(const BD_ADDR* address, u16 psm) { return Host().HsAskAuthenticateLink(address, psm); }
bool HsWantEncryptionForServerPorts(const BD_ADDR* address, u16 psm) {
  return Host().HsWantEncryptionForServerPorts(address, psm);
}
void HsAuthorizationResult(const BD_ADDR* address, bool flag) { Host().HsAuthorizationResult(address, flag); }
void ResetC99() { Host().ResetC99(); }
