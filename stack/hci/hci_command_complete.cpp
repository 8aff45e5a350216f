// The controller's answers to commands: Command Complete with its return parameters, and
// Command Status, whose failures end the requests that were waiting for a later event.
#include "stack/hci/hci_events.h"

#include <cstring>

#include "stack/core/address_helpers.h"
#include "stack/core/stack_frame.h"
#include "stack/hci/acl_links.h"
#include "stack/hci/hci_command_queue.h"
#include "stack/hci/hci_commands.h"
#include "stack/hci/hci_event_handlers.h"
#include "stack/l2cap/l2cap.h"
#include "stack/stack_instance.h"

namespace {

// The revision text of the radio module selects the Create Connection form by its
// second-to-last character.
constexpr char kRevisionOlderForm = '7';
constexpr char kRevisionCurrentForm = '8';

// Opens the channels that waited for the link policy of `handle` to be settled.
void OpenDelayedChannels(u16 handle) {
  if (!ConDeviceL2ConnectionDelayed(handle)) return;
  SetL2ConnectionDelayed(handle, false);
  L2CAP_ConnectReq2(handle, true);
}

// A failed link policy command may carry only its status; the handle is then the one the
// command was sent for.
bool ReadPolicyHandle(TByteReader& p, u8 status, u16* handle) {
  constexpr std::size_t kHandleLength = 2;
  if (status != kStatusSuccess && p.Remaining() < kHandleLength) {
    *handle = Hci().LinkPolicyHandle;
    return true;
  }
  *handle = static_cast<u16>(p.U16() & kAclHandleMask);
  return p.ok;
}

TEventOutcome ReadLinkPolicyComplete(TByteReader& p) {
  const u8 status = p.U8();
  u16 handle = kNoHandle;
  if (!p.ok || !ReadPolicyHandle(p, status, &handle)) return EventDropped();
  if (status == kStatusSuccess) {
    const u16 settings = p.U16();
    if (!p.ok) return EventDropped();
    if (RoleSwitchAllowedForACLLink(handle) && GetLinkRole(handle) == kRoleMaster &&
        (settings & kLinkPolicyEnableRoleSwitch) == 0 && !Hci().ForceBeingMaster) {
      // Permit the switch first; the channels open when the write has been answered.
      HCI_Write_Link_Policy_Settings(handle, static_cast<u16>(settings | kLinkPolicyEnableRoleSwitch));
      return EventConsumed();
    }
  }
  OpenDelayedChannels(handle);
  return EventConsumed();
}

TEventOutcome WriteLinkPolicyComplete(TByteReader& p) {
  const u8 status = p.U8();
  u16 handle = kNoHandle;
  if (!p.ok || !ReadPolicyHandle(p, status, &handle)) return EventDropped();
  OpenDelayedChannels(handle);
  return EventConsumed();
}


TEventOutcome ReadLocalFeaturesComplete(TByteReader& p) {
  const u8 status = p.U8();
  if (!p.ok) return EventDropped();
  if (status != kStatusSuccess) return EventConsumed();
  const u8* features = p.Octets(kFeaturesLength);
  if (!p.ok) return EventDropped();
  std::memcpy(Hci().LocalSupportedFeatures, features, kFeaturesLength);
  HCI_Set_Event_Filter();  // its auto-accept flag depends on the switch feature
  return EventConsumed();
}

TEventOutcome ReadBufferSizeComplete(TByteReader& p) {
  const u8 status = p.U8();
  const u16 aclLength = p.U16();
  p.U8();  // synchronous packet length
  const u16 aclCount = p.U16();
  p.U16();  // synchronous packet count
  // Without a buffer count no ACL packet can ever be sent. The count stays unknown, the host is
  // told, and the size is read again after the next controller reset; commands meanwhile go
  // past the waiting data, so the stack can always get there.
  if (status != kStatusSuccess || !p.ok || aclCount == 0 || aclLength == 0) {
    StackError(kStackErrorControllerBuffers);
    return EventConsumed();
  }
  L2SetBMBuffer(aclCount, aclLength);
  return EventConsumed();
}

TEventOutcome ReadBdAddrComplete(TByteReader& p) {
  const u8 status = p.U8();
  if (!p.ok) return EventDropped();
  if (status == kStatusSuccess) {
    const BD_ADDR address = p.Address();
    if (!p.ok) return EventDropped();
    Hci().LocalBdAddr = address;
  }
  return EventForwarded();
}

TEventOutcome ReadRevisionComplete(TByteReader& p) {
  const u8 status = p.U8();
  if (!p.ok) return EventDropped();
  if (status == kStatusSuccess) {
    // The text ends at its NUL, which must lie within the return parameters.
    const std::size_t available = p.Remaining();
    const char* text = reinterpret_cast<const char*>(p.Octets(available));
    const void* nul = std::memchr(text, '\0', available);
    if (nul != nullptr) {
      const std::size_t length = static_cast<std::size_t>(static_cast<const char*>(nul) - text);
      if (length >= 2) {
        const char selector = text[length - 2];
        if (selector == kRevisionOlderForm) Hci().EBM_Version = kCreateConnectionOlderForm;
        if (selector == kRevisionCurrentForm) Hci().EBM_Version = kCreateConnectionCurrentForm;
      }
    }
  }
  return EventForwarded();
}

TEventOutcome ReturnParameters(u16 opcode, TByteReader& p) {
  switch (opcode) {
    case kOpInquiryCancel:
      Hci().InquiryActive = false;
      return EventConsumed();
    case kOpLinkKeyRequestReply:
    case kOpLinkKeyRequestNegReply:
    case kOpPinCodeRequestReply:
    case kOpPinCodeRequestNegReply:
      return EventConsumed();
    case kOpReadLinkPolicySettings:
      return ReadLinkPolicyComplete(p);
    case kOpWriteLinkPolicySettings:
      return WriteLinkPolicyComplete(p);
    case kOpReset:
      HcResetCompleted();
      return EventConsumed();
    case kOpSetEventFilter:
    case kOpFlush:
    case kOpWritePinType:
    case kOpWritePageTimeout:
    case kOpWriteScanEnable:
    case kOpWriteAuthenticationEnable:
    case kOpWriteEncryptionMode:
    case kOpWriteClassOfDevice:
    case kOpVendorQuietAnswer09:
    case kOpVendorQuietAnswer19:
      return EventConsumed();
    case kOpReadLocalFeatures:
      return ReadLocalFeaturesComplete(p);
    case kOpReadBufferSize:
      return ReadBufferSizeComplete(p);
    case kOpReadBdAddr:
      return ReadBdAddrComplete(p);
    case kOpVendorReadRevision:
      return ReadRevisionComplete(p);
    default:
      return EventForwarded();
  }
}

// ---- Command Status failures ----

void InquiryFailed(u8 status) {
  THciState& hci = Hci();
  if (HavePendingCommand(kOpInquiry)) {
    ClearPendingCommandTimeout(kOpInquiry);
    HcMonitorCommandFailed(kOpInquiry, &InvalidBD_ADDR, status);
  }
  hci.InquiryStartedTime = 0;
  // No Inquiry Complete follows a refused inquiry; connections must not wait for one.
  hci.InquiryActive = false;
}

void CreateConnectionFailed(u8 status) {
  THciState& hci = Hci();
  if (HavePendingCommand(kOpCreateConnection)) ClearPendingCommandTimeout(kOpCreateConnection);
  if (!MiIsBD_ADDRvalid(&hci.LastCreateConBD_ADDR)) return;
  const BD_ADDR address = hci.LastCreateConBD_ADDR;
  DelConDevice(&address);
  L2NoConnection(&address, kReasonControllerRefused);
  HcMonitorCommandFailed(kOpCreateConnection, &address, status);
  MiInvalidateBD_ADDR(&hci.LastCreateConBD_ADDR);
}

void DisconnectFailed() {
  // The link is still there: it must not stay marked as going down, which would hold back
  // every later connection to the device.
  if (HavePendingCommand(kOpDisconnect)) ClearPendingCommandTimeout(kOpDisconnect);
  const u16 handle = Hci().DisconnectHandle;
  const TLinks* link = CH2OpenLink(handle);
  if (handle != kNoHandle && link != nullptr && link->state == LinkDisconnecting) SetACL_LinkState(handle, LinkOpen);
  Hci().DisconnectHandle = kNoHandle;
}

void LinkPolicyFailed() {
  // Controllers without link policy support refuse the command; the channels must not wait
  // for an answer that never comes.
  OpenDelayedChannels(Hci().LinkPolicyHandle);
}

}  // namespace

void HcCommandFailed(u16 opcode, u8 status, bool unanswered) {
  switch (opcode) {
    case kOpInquiry:
      InquiryFailed(status);
      break;
    case kOpCreateConnection:
      CreateConnectionFailed(status);
      break;
    case kOpDisconnect:
      DisconnectFailed();
      break;
    case kOpAuthenticationRequested:
      // A refusal is retried (the controller may be busy with the link); a time-out is not.
      L2AuthentiCompleted(Hci().AuthenCH, unanswered ? status : kStatusCommandDisallowed);
      break;
    case kOpRemoteNameRequest:
      if (HavePendingCommand(kOpRemoteNameRequest)) ClearPendingCommandTimeout(kOpRemoteNameRequest);
      HcMonitorCommandFailed(kOpRemoteNameRequest, &InvalidBD_ADDR, status);
      break;
    case kOpReadLinkPolicySettings:
    case kOpWriteLinkPolicySettings:
      LinkPolicyFailed();
      break;
    default:
      break;
  }
  // Inquiry, connection and name failures reach the monitor above; any other command only
  // when it went unanswered, since nobody else would hear of it.
  const bool reported = opcode == kOpInquiry || opcode == kOpCreateConnection || opcode == kOpRemoteNameRequest;
  if (unanswered && !reported) HcMonitorCommandFailed(opcode, &InvalidBD_ADDR, status);
}

void HcResetCompleted() {
  THciState& hci = Hci();
  HcMonitorBBActivity(false);
  hci.InquiryActive = false;
  if (hci.Flag_InitializeBM) {
    hci.Flag_InitializeBM = false;
    HcInitBMAfterReset();
  }
  // The channels go while their links' records still name the devices they were with.
  L2TotalDisconnection();
  DellAllConDevices();
  ResetDelaysInCommandQueue();
  if (Acl().BM_BufferTotal == 0 && !HcCommandWaiting(kOpReadBufferSize)) HCI_Read_Buffer_Size();
}

TEventOutcome HandleCommandComplete(TByteReader& p) {
  const u8 numPackets = p.U8();
  const u16 opcode = p.U16();
  if (!p.ok) return EventDropped();
  TEventOutcome outcome = ReturnParameters(opcode, p);
  // Return parameters too short for their command are not used or passed on, but the
  // controller has still finished the command: the queue goes on, or it would wait forever.
  if (outcome.dropped) {
    // An unreadable link policy answer counts as a refusal: the delayed channels must not
    // wait for an answer that will not come.
    if (opcode == kOpReadLinkPolicySettings || opcode == kOpWriteLinkPolicySettings) LinkPolicyFailed();
    outcome = EventConsumed();
  }
  outcome.release = HcCommandAnswered(opcode, numPackets);
  return outcome;
}

TEventOutcome HandleCommandStatus(TByteReader& p) {
  const u8 status = p.U8();
  const u8 numPackets = p.U8();
  const u16 opcode = p.U16();
  if (!p.ok) return EventDropped();
  if (status != kStatusSuccess) HcCommandFailed(opcode, status, false);
  TEventOutcome outcome = EventConsumed();
  outcome.release = HcCommandAnswered(opcode, numPackets);
  return outcome;
}

bool InterpretCommandCompleteEvent(const u8* event, u16 length) {
  constexpr u16 kCodeAndLength = 2;
  if (event == nullptr || length < kCodeAndLength || event[0] != kEvCommandComplete ||
      event[1] != length - kCodeAndLength) {
    return false;
  }
  TByteReader parameters(event + kCodeAndLength, event[1]);
  const TEventOutcome outcome = HandleCommandComplete(parameters);
  return !outcome.dropped && outcome.forward;
}
