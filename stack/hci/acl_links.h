// The ACL link table: one record per baseband link, from a user's first wish for it until it
// is gone, and the controller's free ACL buffer count used for flow control.
#pragma once

#include "stack/core/bt_types.h"

enum _ACL_LinkState : int {
  LinkWanted = 1,         // recorded, no connection asked of the controller yet
  LinkConnecting = 2,     // Create Connection sent
  LinkOpen = 3,           // Connection Complete received
  LinkDisconnecting = 4,  // Disconnect sent
};

struct TLinks {
  u16 handle;             // 0xFFFF until Connection Complete
  BD_ADDR address;
  u8 linkType;
  bool wantAuthentication;
  bool wantEncryption;
  bool authenticated;
  bool initiator;
  bool roleSwitchAllowed;
  u8 encryption;
  u8 role;                // 0 master, 1 slave
  bool l2ConnectionDelayed;
  _ACL_LinkState state;
  u16 buffersInUse;
  u16 lastLCID;
};

inline constexpr int kMaxAclLinks = 8;

struct TAclLinkState {
  TLinks OpenLinks[kMaxAclLinks] = {};
  int AnzahlOpenLinks = 0;
  s16 BM_BufferCount = 0;   // free controller ACL buffers
  u16 BM_BufferSize = 0;    // octets per controller ACL buffer
  u16 BM_BufferTotal = 0;   // the controller's announced total: the free count never exceeds it
};

void ResetHCI_ACL_Links();
bool AddConDevice(const BD_ADDR* address, bool initiator, bool roleSwitchAllowed, u8 role);
void SetConDeviceChannelNumber(const BD_ADDR* address, u16 handle, u8 linkType, u8 encryptionMode);
bool SetACL_WantedLinkMode(const BD_ADDR* address, bool authentication, bool encryption);
// Sets the role of the device's record; false (and nothing recorded) when it has none.
bool SetLinkRole(const BD_ADDR* address, u8 role);
// True while the table has room for one more record.
bool AclTableHasRoom();
void ClearOneConDevice(u16 handle);
void DelConDevice(const BD_ADDR* address);
void DellAllConDevices();

TLinks* BD_ADDR2OpenLink(const BD_ADDR* address);
TLinks* CH2OpenLink(u16 handle);
const BD_ADDR* CH2BD_ADDR(u16 handle);
u16 BD_ADDR2CH(const BD_ADDR* address);
int GetACL_LinkState(const BD_ADDR* address);
void SetACL_LinkState(u16 handle, int state);
bool ACL_LinkIsOpen(u16 handle);
int NbrOfOpenACL();
// Writes the handles of the links in state LinkOpen (at most `capacity`) in table order and
// returns how many it wrote.
int OpenLinkHandles(u16* handles, int capacity);
bool WantAuthenticationForACLLink(u16 handle);
bool WantEncryptionForACLLink(u16 handle);
bool RoleSwitchAllowedForACLLink(u16 handle);
bool IsInitiator(const BD_ADDR* address);
u8 GetLinkRole(u16 handle);
bool ConDeviceL2ConnectionDelayed(u16 handle);
void SetL2ConnectionDelayed(u16 handle, bool delayed);
void ConDeviceEncryptionChanged(u16 handle, u8 value);
void ConDeviceAuthenticationChanged(u16 handle, bool value);
void SetLastLCID4CH(u16 handle, u16 lcid);
u16 GetLastLCID4CH(u16 handle);

void L2SetBMBuffer(u16 count, u16 size);
int L2DecrementACLBuffers(u16 handle);
void L2IncrementACLBuffers(u16 handle, u16 n);
void L2ResetEBMBuffers(u16 handle);
int L2TellFreeACLBuffers();
u16 TellACLBufferSize();
