// Events about baseband links coming and going: Connection Request, Connection Complete and
// Disconnection Complete, with the role policy applied to links the stack created.
#include "stack/core/address_helpers.h"
#include "stack/hci/acl_links.h"
#include "stack/hci/hci_command_queue.h"
#include "stack/hci/hci_commands.h"
#include "stack/hci/hci_event_handlers.h"
#include "stack/hci/lower_transport.h"
#include "stack/l2cap/l2cap.h"
#include "stack/stack_instance.h"

namespace {

u16 ReadHandle(TByteReader& p) { return static_cast<u16>(p.U16() & kAclHandleMask); }

// The link could not be made. The failure is taken to be that of the connection the stack
// asked for, whatever address the controller reports.
TEventOutcome ConnectionFailed(const BD_ADDR& reported, u8 status) {
  THciState& hci = Hci();
  BD_ADDR address = reported;
  if (MiIsBD_ADDRvalid(&hci.LastCreateConBD_ADDR) && MiBD_ADDRcmp(&address, &hci.LastCreateConBD_ADDR) != 0) {
    address = hci.LastCreateConBD_ADDR;
  }
  // A refused second attempt (the controller already has a link to the device) must not take
  // the record of the live link with it.
  if (!LinkIsLive(&address)) DelConDevice(&address);
  L2NoConnection(&address, status);
  if (HaveDelayedCommands()) {
    // The connections held back behind this attempt may go, when the controller is free.
    ResetDelaysInCommandQueue();
    ProcessCommandQueue();
  }
  return EventConsumed();
}

void ConnectionMade(const BD_ADDR& address, u16 handle, u8 linkType, u8 encryptionMode) {
  THciState& hci = Hci();
  if (GetACL_LinkState(&address) == LinkWanted) {
    // The remote device made this link: record it. We accepted it remaining slave, unless a
    // Role Change for the device came before this event.
    u8 role = kRoleSlave;
    if (MiBD_ADDRcmp(&hci.RoleChangeAddress, &address) == 0) role = hci.RoleChangeRole;
    MiInvalidateBD_ADDR(&hci.RoleChangeAddress);
    if (!AddConDevice(&address, false, false, role)) {
      // The controller accepted it by itself (the auto-accept filter) while the table is full:
      // a link nobody can record could never be used or taken down again.
      HCI_Disconnect(handle, kStatusEndedLowResources);
      return;
    }
    SetConDeviceChannelNumber(&address, handle, linkType, encryptionMode);
    L2CAP_ConnectReq2(handle, false);
    return;
  }
  SetConDeviceChannelNumber(&address, handle, linkType, encryptionMode);
  if (hci.ForceBeingMaster || !RoleSwitchAllowedForACLLink(handle) || GetLinkRole(handle) != kRoleMaster) {
    L2CAP_ConnectReq2(handle, true);
    return;
  }
  // We are master and let the remote device switch roles: the link policy must permit the
  // switch before channels are opened on the link (settled by the policy commands' answers).
  SetL2ConnectionDelayed(handle, true);
  HCI_Read_Link_Policy_Settings(handle);
}

}  // namespace

TEventOutcome HandleConnectionComplete(TByteReader& p) {
  const u8 status = p.U8();
  const u16 handle = ReadHandle(p);
  const BD_ADDR address = p.Address();
  const u8 linkType = p.U8();
  const u8 encryptionMode = p.U8();
  if (!p.ok) return EventDropped();
  // A second success for a device whose link is up would overwrite the live link's handle;
  // the link in use stays as it is.
  if (status == kStatusSuccess && LinkIsLive(&address)) return EventDropped();

  // A link another device made while our own Create Connection waits does not answer that
  // request: its time-out and its address stay for the answer still to come.
  THciState& hci = Hci();
  const bool answersOurRequest = status != kStatusSuccess || !MiIsBD_ADDRvalid(&hci.LastCreateConBD_ADDR) ||
                                 MiBD_ADDRcmp(&address, &hci.LastCreateConBD_ADDR) == 0;
  if (answersOurRequest && HavePendingCommand(kOpCreateConnection)) ClearPendingCommandTimeout(kOpCreateConnection);
  TEventOutcome outcome = EventConsumed();
  if (status != kStatusSuccess) {
    outcome = ConnectionFailed(address, status);
  } else {
    ConnectionMade(address, handle, linkType, encryptionMode);
  }
  if (answersOurRequest) {
    MiInvalidateBD_ADDR(&hci.LastCreateConBD_ADDR);
    HcCommandFinished(kOpCreateConnection);
  }
  return outcome;
}

TEventOutcome HandleConnectionRequest(TByteReader& p) {
  const BD_ADDR address = p.Address();
  p.Octets(kClassOfDeviceLength);
  const u8 linkType = p.U8();
  if (!p.ok) return EventDropped();
  if (linkType != kLinkTypeAcl) {
    // Synchronous (voice) links are not supported.
    HCI_Reject_Connection_Request(&address, kStatusRejectedLimitedResources);
  } else if (!AclTableHasRoom() && BD_ADDR2OpenLink(&address) == nullptr) {
    // A link the table cannot record could never be used or taken down again.
    HCI_Reject_Connection_Request(&address, kStatusRejectedLimitedResources);
  } else {
    HCI_Accept_Connection_Request(&address, kRoleSlave);
  }
  return EventConsumed();
}

TEventOutcome HandleDisconnectionComplete(TByteReader& p) {
  const u8 status = p.U8();
  const u16 handle = ReadHandle(p);
  const u8 reason = p.U8();
  if (!p.ok) return EventDropped();
  if (HavePendingCommand(kOpDisconnect)) ClearPendingCommandTimeout(kOpDisconnect);
  if (status != kStatusSuccess) {
    // The radio module could not take the link down; only a reset gets it back in step. The
    // initialisation follows when the reset has completed.
    Hci().Flag_InitializeBM = true;
    HCI_Reset();
  }
  L2Disconnection(handle, reason);
  ClearOneConDevice(handle);
  ResetDelaysInCommandQueue();
  LtFlush(handle);
  // A connection to the same device may have waited for this link to go: send it now if the
  // controller is free, rather than when the next command happens to be queued.
  ProcessCommandQueue();
  return EventConsumed();
}
