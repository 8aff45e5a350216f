// The ACL link table: one record per baseband link, from a user's first wish for it until it is
// gone, and the controller's free ACL buffer count that paces the lower transport's writer.
//
// Buffer accounting: each record counts the controller buffers its packets occupy. Whenever a
// record goes, for whatever reason (disconnection, failed connection, controller reset), its
// count is given back to the free count, so a reset in the middle of traffic never leaves the
// free count lowered for good. The free count never exceeds the controller's total, and a
// record never gives back more than it holds.
#include "stack/hci/acl_links.h"

#include <algorithm>

#include "stack/core/address_helpers.h"
#include "stack/core/stack_frame.h"
#include "stack/hci/hci_constants.h"
#include "stack/hci/hci_state.h"
#include "stack/hci/lower_transport.h"
#include "stack/stack_instance.h"

namespace {

// BM_BufferCount is signed 16-bit; the controller's announced total is held within it.
constexpr int kMaxBufferCount = 32767;

int FindByAddress(const BD_ADDR* address) {
  const TAclLinkState& acl = Acl();
  for (int i = 0; i < acl.AnzahlOpenLinks; ++i) {
    if (MiBD_ADDRcmp(&acl.OpenLinks[i].address, address) == 0) return i;
  }
  return -1;
}

int FindByHandle(u16 handle) {
  // Records still waiting for their Connection Complete carry kNoHandle; no lookup by handle
  // may find them.
  if (handle == kNoHandle) return -1;
  const TAclLinkState& acl = Acl();
  for (int i = 0; i < acl.AnzahlOpenLinks; ++i) {
    if (acl.OpenLinks[i].handle == handle) return i;
  }
  return -1;
}

TLinks* RecordAt(int index) { return index < 0 ? nullptr : &Acl().OpenLinks[index]; }

// Gives `n` buffers of `link` back to the free count: at most what the link holds, never more
// than the controller has. Restarts the held writer when the count rises from none.
void ReturnBuffers(TLinks& link, int n) {
  TAclLinkState& acl = Acl();
  const int returned = std::clamp(n, 0, static_cast<int>(link.buffersInUse));
  link.buffersInUse = static_cast<u16>(link.buffersInUse - returned);
  const int old = acl.BM_BufferCount;
  const int total = std::min(static_cast<int>(acl.BM_BufferTotal), kMaxBufferCount);
  const int now = std::min(old + returned, std::max(total, old));
  acl.BM_BufferCount = static_cast<s16>(now);
  if (old <= 0 && now > 0) LtACLBuffersFreed();
}

void RemoveRecord(int index) {
  TAclLinkState& acl = Acl();
  ReturnBuffers(acl.OpenLinks[index], acl.OpenLinks[index].buffersInUse);
  for (int i = index; i + 1 < acl.AnzahlOpenLinks; ++i) acl.OpenLinks[i] = acl.OpenLinks[i + 1];
  acl.AnzahlOpenLinks -= 1;
  acl.OpenLinks[acl.AnzahlOpenLinks] = TLinks{};
}

void BasebandDownIfNoLinkOpen() {
  if (NbrOfOpenACL() != 0) return;
  HcMonitorBBActivity(false);
  StackBasebandDown();
}

}  // namespace

void ResetHCI_ACL_Links() {
  TAclLinkState& acl = Acl();
  for (TLinks& link : acl.OpenLinks) link = TLinks{};
  acl.AnzahlOpenLinks = 0;
  // A new controller start: its buffers are read again.
  acl.BM_BufferCount = 0;
  acl.BM_BufferSize = 0;
  acl.BM_BufferTotal = 0;
}

bool AddConDevice(const BD_ADDR* address, bool initiator, bool roleSwitchAllowed, u8 role) {
  if (TLinks* link = RecordAt(FindByAddress(address))) {
    if (link->state == LinkWanted) link->state = LinkConnecting;
    link->roleSwitchAllowed = roleSwitchAllowed;
    return true;
  }
  TAclLinkState& acl = Acl();
  if (address == nullptr || acl.AnzahlOpenLinks >= kMaxAclLinks) return false;
  TLinks& link = acl.OpenLinks[acl.AnzahlOpenLinks];
  link = TLinks{};
  link.handle = kNoHandle;
  link.address = *address;
  link.initiator = initiator;
  link.roleSwitchAllowed = roleSwitchAllowed;
  link.role = role;
  link.state = LinkConnecting;
  acl.AnzahlOpenLinks += 1;
  HcMonitorBBActivity(true);
  return true;
}

void SetConDeviceChannelNumber(const BD_ADDR* address, u16 handle, u8 linkType, u8 encryptionMode) {
  TLinks* link = RecordAt(FindByAddress(address));
  if (link == nullptr) return;
  link->handle = handle;
  link->linkType = linkType;
  link->authenticated = encryptionMode != 0;  // an encrypted link has been authenticated
  link->encryption = encryptionMode;
  link->state = LinkOpen;
  HcMonitorBBActivity(true);
}

bool SetACL_WantedLinkMode(const BD_ADDR* address, bool authentication, bool encryption) {
  TLinks* link = RecordAt(FindByAddress(address));
  if (link == nullptr) {
    if (!AddConDevice(address, true, false, kRoleMaster)) return false;
    link = RecordAt(FindByAddress(address));
    link->state = LinkWanted;
  }
  // What one user asked of the link stays asked for as long as the link lives.
  link->wantAuthentication = link->wantAuthentication || authentication;
  link->wantEncryption = link->wantEncryption || encryption;
  return true;
}

bool SetLinkRole(const BD_ADDR* address, u8 role) {
  // A device without a record gets none: an event about a device we have no link with must not
  // take a place in the table (a few of them would fill it and keep real links out).
  TLinks* link = RecordAt(FindByAddress(address));
  if (link == nullptr) return false;
  link->role = role;
  return true;
}

void ClearOneConDevice(u16 handle) {
  const int index = FindByHandle(handle);
  if (index < 0) return;
  RemoveRecord(index);
  BasebandDownIfNoLinkOpen();
}

void DelConDevice(const BD_ADDR* address) {
  const int index = FindByAddress(address);
  if (index >= 0) RemoveRecord(index);
  BasebandDownIfNoLinkOpen();
}

void DellAllConDevices() {
  TAclLinkState& acl = Acl();
  while (acl.AnzahlOpenLinks > 0) RemoveRecord(acl.AnzahlOpenLinks - 1);
  HcMonitorBBActivity(false);
  StackBasebandDown();
}

bool AclTableHasRoom() { return Acl().AnzahlOpenLinks < kMaxAclLinks; }

TLinks* BD_ADDR2OpenLink(const BD_ADDR* address) { return RecordAt(FindByAddress(address)); }

TLinks* CH2OpenLink(u16 handle) { return RecordAt(FindByHandle(handle)); }

const BD_ADDR* CH2BD_ADDR(u16 handle) {
  const TLinks* link = CH2OpenLink(handle);
  return link != nullptr ? &link->address : nullptr;
}

u16 BD_ADDR2CH(const BD_ADDR* address) {
  const TLinks* link = BD_ADDR2OpenLink(address);
  return link != nullptr ? link->handle : kNoHandle;
}

int GetACL_LinkState(const BD_ADDR* address) {
  const TLinks* link = BD_ADDR2OpenLink(address);
  return link != nullptr ? link->state : LinkWanted;
}

void SetACL_LinkState(u16 handle, int state) {
  if (TLinks* link = CH2OpenLink(handle)) link->state = static_cast<_ACL_LinkState>(state);
}

bool ACL_LinkIsOpen(u16 handle) {
  const TLinks* link = CH2OpenLink(handle);
  return link != nullptr && link->state == LinkOpen;
}

int NbrOfOpenACL() {
  const TAclLinkState& acl = Acl();
  int open = 0;
  for (int i = 0; i < acl.AnzahlOpenLinks; ++i) {
    const _ACL_LinkState state = acl.OpenLinks[i].state;
    if (state == LinkConnecting || state == LinkOpen || state == LinkDisconnecting) open += 1;
  }
  return open;
}

int OpenLinkHandles(u16* handles, int capacity) {
  const TAclLinkState& acl = Acl();
  int written = 0;
  for (int i = 0; i < acl.AnzahlOpenLinks && written < capacity; ++i) {
    if (acl.OpenLinks[i].state == LinkOpen) handles[written++] = acl.OpenLinks[i].handle;
  }
  return written;
}

bool WantAuthenticationForACLLink(u16 handle) {
  const TLinks* link = CH2OpenLink(handle);
  return link != nullptr && link->wantAuthentication;
}

bool WantEncryptionForACLLink(u16 handle) {
  const TLinks* link = CH2OpenLink(handle);
  return link != nullptr && link->wantEncryption;
}

bool RoleSwitchAllowedForACLLink(u16 handle) {
  const TLinks* link = CH2OpenLink(handle);
  return link != nullptr && link->roleSwitchAllowed;
}

bool IsInitiator(const BD_ADDR* address) {
  const TLinks* link = BD_ADDR2OpenLink(address);
  return link != nullptr && link->initiator;
}

u8 GetLinkRole(u16 handle) {
  const TLinks* link = CH2OpenLink(handle);
  return link != nullptr ? link->role : kRoleMaster;
}

bool ConDeviceL2ConnectionDelayed(u16 handle) {
  const TLinks* link = CH2OpenLink(handle);
  return link != nullptr && link->l2ConnectionDelayed;
}

void SetL2ConnectionDelayed(u16 handle, bool delayed) {
  if (TLinks* link = CH2OpenLink(handle)) link->l2ConnectionDelayed = delayed;
}

void ConDeviceEncryptionChanged(u16 handle, u8 value) {
  if (TLinks* link = CH2OpenLink(handle)) link->encryption = value;
}

void ConDeviceAuthenticationChanged(u16 handle, bool value) {
  if (TLinks* link = CH2OpenLink(handle)) link->authenticated = value;
}

void SetLastLCID4CH(u16 handle, u16 lcid) {
  if (TLinks* link = CH2OpenLink(handle)) link->lastLCID = lcid;
}

u16 GetLastLCID4CH(u16 handle) {
  const TLinks* link = CH2OpenLink(handle);
  return link != nullptr ? link->lastLCID : 0;
}

void L2SetBMBuffer(u16 count, u16 size) {
  TAclLinkState& acl = Acl();
  const u16 total = static_cast<u16>(std::min(static_cast<int>(count), kMaxBufferCount));
  const int old = acl.BM_BufferCount;
  acl.BM_BufferTotal = total;
  acl.BM_BufferCount = static_cast<s16>(total);
  acl.BM_BufferSize = size;
  // Data that waited while the count was unknown goes now.
  if (old <= 0 && total > 0) LtACLBuffersFreed();
}

int L2DecrementACLBuffers(u16 handle) {
  TLinks* link = CH2OpenLink(handle);
  if (link == nullptr) return 0;
  TAclLinkState& acl = Acl();
  if (acl.BM_BufferCount > 0) {
    acl.BM_BufferCount = static_cast<s16>(acl.BM_BufferCount - 1);
    link->buffersInUse = static_cast<u16>(link->buffersInUse + 1);
  }
  return acl.BM_BufferCount;
}

void L2IncrementACLBuffers(u16 handle, u16 n) {
  // Completions for a link we do not know (already gone, or never ours) change nothing.
  if (TLinks* link = CH2OpenLink(handle)) ReturnBuffers(*link, n);
}

void L2ResetEBMBuffers(u16 handle) {
  if (TLinks* link = CH2OpenLink(handle)) link->buffersInUse = 0;
}

int L2TellFreeACLBuffers() { return std::max(static_cast<int>(Acl().BM_BufferCount), 0); }

u16 TellACLBufferSize() { return Acl().BM_BufferSize; }
