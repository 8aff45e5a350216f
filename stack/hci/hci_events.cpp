// Every event from the controller comes in here: it is checked against its own length fields,
// handled by the code that owns its subject, and then freed or passed on to the monitoring
// callbacks. Also the HCI level's reset, the role policy settings and the monitoring table.
#include "stack/hci/hci_events.h"

#include <algorithm>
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

// ---- inquiry ----

TEventOutcome HandleInquiryComplete() {
  THciState& hci = Hci();
  if (HavePendingCommand(kOpInquiry)) ClearPendingCommandTimeout(kOpInquiry);
  hci.InquiryActive = false;
  if (hci.InquiryStartedTime != 0 && NbrOfOpenACL() == 0) {
    const u32 now = StackTimeStamp();
    const u32 elapsed = now >= hci.InquiryStartedTime ? now - hci.InquiryStartedTime : hci.InquiryStartedTime - now;
    if (elapsed < hci.ExpectedInquiryLength) ResetControllerAndInitialise();
  }
  // A Create Connection held back by the inquiry may go now.
  HcCommandFinished(kOpInquiry);
  return EventForwarded();
}

TEventOutcome HandleInquiryResult(TByteReader& p) {
  // Only passed on, but not with a count that promises more responses than it carries.
  const u8 responses = p.U8();
  p.Octets(responses * kInquiryResponseLength);
  if (!p.ok) return EventDropped();
  return EventForwarded();
}

TEventOutcome HandleRemoteNameRequestComplete(TByteReader& p) {
  const u8 status = p.U8();
  const BD_ADDR address = p.Address();
  if (!p.ok) return EventDropped();
  // A name of the full 248 octets has no terminator; take what is there and end it ourselves.
  char name[kRemoteNameLength + 1] = {};
  const std::size_t nameLength = std::min(p.Remaining(), kRemoteNameLength);
  std::memcpy(name, p.Octets(nameLength), nameLength);
  StackRemoteNameKnown(&address, status == kStatusSuccess ? name : nullptr);

  if (HavePendingCommand(kOpRemoteNameRequest)) {
    // The connections held back behind the name request may go, when the controller is free.
    ResetDelaysInCommandQueue();
    ClearPendingCommandTimeout(kOpRemoteNameRequest);
    HcCommandFinished(kOpRemoteNameRequest);
  }
  return EventForwarded();
}

// ---- link events handed to the ACL table and L2CAP ----

u16 ReadHandle(TByteReader& p) { return static_cast<u16>(p.U16() & kAclHandleMask); }

TEventOutcome HandleAuthenticationComplete(TByteReader& p) {
  const u8 status = p.U8();
  const u16 handle = ReadHandle(p);
  if (!p.ok) return EventDropped();
  L2AuthentiCompleted(handle, status);
  return EventConsumed();
}

TEventOutcome HandleEncryptionChange(TByteReader& p) {
  const u8 status = p.U8();
  const u16 handle = ReadHandle(p);
  const u8 enable = p.U8();
  if (!p.ok) return EventDropped();
  L2EncryptionChanged(handle, status, enable);
  return EventConsumed();
}

TEventOutcome HandleRoleChange(TByteReader& p) {
  p.U8();  // status: a failed switch reports the role that stays, which is just as right
  const BD_ADDR address = p.Address();
  const u8 role = p.U8();
  if (!p.ok) return EventDropped();
  if (!SetLinkRole(&address, role)) {
    // No link yet: the role may belong to a link being set up; its Connection Complete takes
    // it over.
    Hci().RoleChangeAddress = address;
    Hci().RoleChangeRole = role;
  }
  return EventConsumed();
}

TEventOutcome HandleNumberOfCompletedPackets(TByteReader& p) {
  constexpr std::size_t kEntryLength = 4;  // handle, completed count
  const u8 entries = p.U8();
  const u8* entry = p.Octets(entries * kEntryLength);
  if (!p.ok) return EventDropped();
  TByteReader list(entry, entries * kEntryLength);
  for (u8 i = 0; i < entries; ++i) {
    const u16 handle = ReadHandle(list);
    const u16 completed = list.U16();
    L2IncrementACLBuffers(handle, completed);
  }
  return EventConsumed();
}

// ---- pairing ----

TEventOutcome HandlePinCodeRequest(TByteReader& p) {
  const BD_ADDR address = p.Address();
  if (!p.ok) return EventDropped();
  if (HavePendingCommand(kOpCreateConnection)) {
    // The user may take long to type the PIN; the connection attempt must outlast that.
    ClearPendingCommandTimeout(kOpCreateConnection);
    NewCommandTimer(kPinWaitSeconds, kOpCreateConnection);
  }
  L2PINReq(&address);
  return EventConsumed();
}

TEventOutcome HandleLinkKeyRequest(TByteReader& p) {
  const BD_ADDR address = p.Address();
  if (!p.ok) return EventDropped();
  L2LinkKeyReq(&address);
  return EventConsumed();
}

TEventOutcome HandleLinkKeyNotification(TByteReader& p) {
  const BD_ADDR address = p.Address();
  const u8* key = p.Octets(kLinkKeyLength);
  const u8 keyType = p.U8();
  if (!p.ok) return EventDropped();
  L2LinkKeyNotification(&address, key, keyType);
  return EventConsumed();
}

// ---- dispatch ----

bool CarriesSecret(u8 code) { return code == kEvLinkKeyNotification || code == kEvReturnLinkKeys; }

TEventOutcome DispatchEvent(u8 code, TByteReader& p) {
  switch (code) {
    case kEvInquiryComplete:
      return HandleInquiryComplete();
    case kEvInquiryResult:
      return HandleInquiryResult(p);
    case kEvConnectionComplete:
      return HandleConnectionComplete(p);
    case kEvConnectionRequest:
      return HandleConnectionRequest(p);
    case kEvDisconnectionComplete:
      return HandleDisconnectionComplete(p);
    case kEvAuthenticationComplete:
      return HandleAuthenticationComplete(p);
    case kEvRemoteNameRequestComplete:
      return HandleRemoteNameRequestComplete(p);
    case kEvEncryptionChange:
      return HandleEncryptionChange(p);
    case kEvCommandComplete:
      return HandleCommandComplete(p);
    case kEvCommandStatus:
      return HandleCommandStatus(p);
    case kEvHardwareError:
      StackError(kStackErrorHardware);
      return EventConsumed();
    case kEvRoleChange:
      return HandleRoleChange(p);
    case kEvNumberOfCompletedPackets:
      return HandleNumberOfCompletedPackets(p);
    case kEvReturnLinkKeys:
      // Keys stay inside the stack: nobody needs them, and the monitor must not see them.
      return EventConsumed();
    case kEvPinCodeRequest:
      return HandlePinCodeRequest(p);
    case kEvLinkKeyRequest:
      return HandleLinkKeyRequest(p);
    case kEvLinkKeyNotification:
      return HandleLinkKeyNotification(p);
    case kEvLoopbackCommand:
    case kEvMaxSlotsChange:
    case kEvConnectionPacketTypeChanged:
      return EventConsumed();
    case kEvDataBufferOverflow:
      StackError(kStackErrorDataBufferOverflow);
      return EventConsumed();
    case kEvVendorSpecific:
      StackError(kStackErrorVendorEvent);
      return EventConsumed();
    default:
      return EventForwarded();
  }
}

// ---- monitoring ----

const TcbHciMonitoring kDefaultMonitoring{InvalidCiForwardHCIEvent, InvalidCiBBActivity, InvalidCiCommandFailed};

void ForwardEvent(TStackBuffer* buffer) {
  const TcbHciMonitoring& monitor = Hci().MonCB;
  if (monitor.ForwardHCIEvent != nullptr) {
    monitor.ForwardHCIEvent(buffer);
  } else {
    TlFreeBuf(buffer);
  }
}

}  // namespace

void InterpretHCIEvent(TStackBuffer* buffer) {
  if (buffer == nullptr) return;
  const u8* data = TlBufData(buffer);
  // The transport hands over exactly indicator, code, parameter length and that many
  // parameters; anything else was not built by it and is not trusted.
  if (buffer->length < kEventHeaderLength || data[0] != kIndicatorEvent ||
      data[2] != buffer->length - kEventHeaderLength) {
    TlFreeBuf(buffer);
    return;
  }
  const u8 code = data[1];
  if (CarriesSecret(code)) buffer->wipeOnFree = 1;

  TByteReader parameters(data + kEventHeaderLength, data[2]);
  const TEventOutcome outcome = DispatchEvent(code, parameters);
  if (outcome.dropped) {
    TlFreeBuf(buffer);
    return;
  }
  if (outcome.release) ClearCommandQueue0();
  if (outcome.forward) {
    ForwardEvent(buffer);
  } else {
    TlFreeBuf(buffer);
  }
}

void ResetHCI() {
  THciState& hci = Hci();
  ResetCommandQueue();
  hci.EBM_Version = kCreateConnectionCurrentForm;
  hci.InquiryActive = false;
  hci.InquiryStartedTime = 0;
  hci.ExpectedInquiryLength = kExpectedInquiryLengthMs;
  MiInvalidateBD_ADDR(&hci.LastCreateConBD_ADDR);
  hci.Flag_InitializeBM = false;
  HcRegisterMonitoringCB(nullptr);
  ResetHCI_ACL_Links();
  std::memset(hci.LocalSupportedFeatures, 0, sizeof hci.LocalSupportedFeatures);
  hci.AuthenCH = 0;
  hci.ForceBeingMaster = false;
  hci.TryBeingMaster = false;
  MiInvalidateBD_ADDR(&hci.LocalBdAddr);
  hci.LinkPolicyHandle = kNoHandle;
  hci.DisconnectHandle = kNoHandle;
  MiInvalidateBD_ADDR(&hci.RoleChangeAddress);
  // The start-up sequence ends with the initialisation sequence, and it runs once more: the
  // second run programs the controller again after the first answers have been seen.
  HcResetBM();
  HcInitBMAfterReset();
}

void ResetControllerAndInitialise() {
  HCI_Reset();
  HcInitBMAfterReset();
}

bool LinkIsLive(const BD_ADDR* address) {
  const TLinks* link = BD_ADDR2OpenLink(address);
  return link != nullptr && link->state == LinkOpen && link->handle != kNoHandle;
}

void HcSetForceBeingMaster(bool force) {
  Hci().ForceBeingMaster = force;
  HCI_Set_Event_Filter();  // its auto-accept flag follows the setting
}

void HcSetTryBeingMaster(bool tryMaster) { Hci().TryBeingMaster = tryMaster; }
bool HcGetTryBeingMaster() { return Hci().TryBeingMaster; }

bool RoleSwitchSupported() {
  return (Hci().LocalSupportedFeatures[kFeatureSwitchOctet] & kFeatureSwitchBit) != 0;
}
bool MultiPointSupported() { return RoleSwitchSupported(); }

bool HcGetLocalBD_ADDR(BD_ADDR* address) {
  const THciState& hci = Hci();
  if (!MiIsBD_ADDRvalid(&hci.LocalBdAddr)) return false;
  if (address != nullptr) *address = hci.LocalBdAddr;
  return true;
}

bool HcBBActive() { return NbrOfOpenACL() > 0; }

void HcRegisterMonitoringCB(const TcbHciMonitoring* callbacks) {
  TcbHciMonitoring table = callbacks != nullptr ? *callbacks : kDefaultMonitoring;
  if (table.ForwardHCIEvent == nullptr) table.ForwardHCIEvent = kDefaultMonitoring.ForwardHCIEvent;
  if (table.BBActivity == nullptr) table.BBActivity = kDefaultMonitoring.BBActivity;
  if (table.CommandFailed == nullptr) table.CommandFailed = kDefaultMonitoring.CommandFailed;
  Hci().MonCB = table;
}

void InvalidCiForwardHCIEvent(TStackBuffer* event) { TlFreeBuf(event); }
void InvalidCiBBActivity(bool /*active*/) {}
void InvalidCiCommandFailed(u16 /*opcode*/, const BD_ADDR* /*address*/, u8 /*status*/) {}
