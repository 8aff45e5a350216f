// Builders for the HCI commands: each lays out its parameters exactly as the controller expects
// them (multi-octet values little-endian) and submits the packet with the way it must be sent:
// at once (kTimeoutSendNow), queued (kTimeoutNone), or queued and timed (seconds).
//
// Every builder writes every parameter octet: the buffer comes from the host uninitialised.
// When no buffer can be had (out of memory) a builder does nothing at all, so no state claims a
// command that was never sent.
#include "stack/hci/hci_commands.h"

#include <cstring>

#include "stack/core/address_helpers.h"
#include "stack/hci/acl_links.h"
#include "stack/hci/hci_command_queue.h"
#include "stack/hci/hci_events.h"
#include "stack/hci/lower_transport.h"
#include "stack/l2cap/l2cap.h"
#include "stack/stack_instance.h"

namespace {

// Command packet: indicator, opcode (2), parameter length, parameters.
constexpr u16 kCommandHeaderLength = 4;
// Room the allocation keeps behind the parameters (the stack's producers all allocate more than
// start + length).
constexpr unsigned kCommandSlack = 1;
// ACL packet header: indicator, handle and flags (2), data length (2).
constexpr u16 kAclHeaderLength = 5;

constexpr u8 kAddressLength = 6;
constexpr u8 kHandleLength = 2;
constexpr u8 kLinkKeyLength = 16;
constexpr u8 kPinCodeLength = 16;
constexpr u8 kLocalNameLength = 248;  // the name field: at most 247 characters and a zero
constexpr u8 kClassOfDeviceLength = 3;
constexpr u8 kLapLength = 3;

// Inquiry_Length counts units of 1.28 s; the stack waits that long plus a margin.
constexpr unsigned kInquiryUnitTimes100 = 128;
constexpr unsigned kInquiryTimeoutMarginSeconds = 5;

// The clock offset of a remote device is only used by the controller when bit 15 is set.
constexpr u16 kClockOffsetValid = 0x8000;

// Set Event Filter: auto-accept every incoming connection.
constexpr u8 kFilterTypeConnectionSetup = 0x02;
constexpr u8 kFilterConditionAllDevices = 0x00;
constexpr u8 kAutoAcceptNoRoleSwitch = 0x02;
constexpr u8 kAutoAcceptWithRoleSwitch = 0x03;

// Create Connection: the full form carries Allow_Role_Switch as its 13th parameter octet;
// controllers of the older form take the first 12 only.
constexpr u8 kCreateConnectionLength = 13;
constexpr u8 kCreateConnectionOldLength = 12;

void WriteAddress(u8* p, const BD_ADDR* address) {
  BD_ADDR a;
  MiBD_ADDRcpy(&a, address);  // a missing address goes out as the invalid one, never garbage
  std::memcpy(p, a.octet, kAddressLength);
}

// Builds a command whose parameters are one connection handle and submits it.
bool SendHandleCommand(u16 opcode, u16 handle) {
  TStackBuffer* buffer = SetupHCIBufferWithU16(opcode, kHandleLength, handle);
  if (buffer == nullptr) return false;
  return AddCommandQueue(buffer, kTimeoutNone);
}

// Builds a command whose parameters are one address and submits it.
bool SendAddressCommand(u16 opcode, const BD_ADDR* address, int timeout) {
  TStackBuffer* buffer = SetupHCIBufferWithBD_ADDR(opcode, kAddressLength, address);
  if (buffer == nullptr) return false;
  return AddCommandQueue(buffer, timeout);
}

// Builds a command whose parameters are one octet and submits it.
bool SendOctetCommand(u16 opcode, u8 value) {
  TStackBuffer* buffer = SetupHCIBuffer(opcode, 1);
  if (buffer == nullptr) return false;
  HciParameters(buffer)[0] = value;
  return AddCommandQueue(buffer, kTimeoutNone);
}

// Builds a command without parameters and submits it.
bool SendBareCommand(u16 opcode, int timeout) {
  TStackBuffer* buffer = SetupHCIBuffer(opcode, 0);
  if (buffer == nullptr) return false;
  return AddCommandQueue(buffer, timeout);
}

// Address followed by one octet (accept, reject, switch role).
bool SendAddressOctetCommand(u16 opcode, const BD_ADDR* address, u8 value) {
  TStackBuffer* buffer = SetupHCIBufferWithBD_ADDR(opcode, kAddressLength + 1, address);
  if (buffer == nullptr) return false;
  HciParameters(buffer)[kAddressLength] = value;
  return AddCommandQueue(buffer, kTimeoutNone);
}

}  // namespace

TStackBuffer* SetupHCIBuffer(u16 opcode, u8 parameterLength) {
  TStackBuffer* buffer = TlAllocBuf(parameterLength + kStartHciCommand + kCommandHeaderLength + kCommandSlack,
                                    kStartHciCommand, parameterLength + kCommandHeaderLength);
  if (buffer == nullptr) return nullptr;
  u8* data = TlBufData(buffer);
  data[0] = kIndicatorCommand;
  WriteLE16(data + 1, opcode);
  data[3] = parameterLength;
  return buffer;
}

TStackBuffer* SetupHCIBufferWithBD_ADDR(u16 opcode, u8 parameterLength, const BD_ADDR* address) {
  TStackBuffer* buffer = SetupHCIBuffer(opcode, parameterLength);
  if (buffer == nullptr) return nullptr;
  WriteAddress(HciParameters(buffer), address);
  return buffer;
}

TStackBuffer* SetupHCIBufferWithU16(u16 opcode, u8 parameterLength, u16 value) {
  TStackBuffer* buffer = SetupHCIBuffer(opcode, parameterLength);
  if (buffer == nullptr) return nullptr;
  WriteLE16(HciParameters(buffer), value);
  return buffer;
}

u8* HciParameters(TStackBuffer* buffer) { return TlBufData(buffer) + kCommandHeaderLength; }

bool HCI_Inquiry(const u8 lap[3], u8 length, u8 responses) {
  TStackBuffer* buffer = SetupHCIBuffer(kOpInquiry, kLapLength + 2);
  if (buffer == nullptr) return false;
  u8* p = HciParameters(buffer);
  std::memcpy(p, lap != nullptr ? lap : kGeneralInquiryLap, kLapLength);
  p[3] = length;
  p[4] = responses;
  const int seconds = static_cast<int>(length * kInquiryUnitTimes100 / 100 + kInquiryTimeoutMarginSeconds);
  return AddCommandQueue(buffer, seconds);
}

bool HCI_Inquiry_Cancel() { return SendBareCommand(kOpInquiryCancel, kTimeoutSendNow); }

bool HCI_Periodic_Inquiry(u8 length, u16 minimum, u16 maximum, u8 responses) {
  TStackBuffer* buffer = SetupHCIBuffer(kOpPeriodicInquiry, 2 + 2 + kLapLength + 2);
  if (buffer == nullptr) return false;
  u8* p = HciParameters(buffer);
  WriteLE16(p, maximum);
  WriteLE16(p + 2, minimum);
  std::memcpy(p + 4, kGeneralInquiryLap, kLapLength);
  p[7] = length;
  p[8] = responses;
  return AddCommandQueue(buffer, kTimeoutSendNow);
}

bool HCI_Create_Connection_3(const BD_ADDR* address, u16 packetType, u8 pageScanRepetitionMode,
                             u8 pageScanMode, u16 /*clockOffset*/, u8 allowRoleSwitch, bool shortTimeout) {
  THciState& hci = Hci();
  const bool fullForm = hci.EBM_Version >= 1;
  // Room in the queue and the buffer come first: without them nothing below may happen (no
  // activity shown, no inquiry cancelled for a connection that is never asked for).
  if (!HcCommandQueueHasRoom()) return false;
  TStackBuffer* buffer = SetupHCIBufferWithBD_ADDR(
      kOpCreateConnection, fullForm ? kCreateConnectionLength : kCreateConnectionOldLength, address);
  if (buffer == nullptr) return false;

  // The remote may take the master role only when the configuration does not insist on it and
  // the controller can switch roles at all.
  const u8 allow = (allowRoleSwitch != 0 && !hci.ForceBeingMaster && RoleSwitchSupported()) ? 1 : 0;

  HcMonitorBBActivity(true);
  if (hci.InquiryActive) {
    // A controller pages badly while it inquires; end the inquiry and let the monitor see it end.
    HCI_Inquiry_Cancel();
    HcMonitorCommandFailed(kOpInquiry, &InvalidBD_ADDR, kStatusSuccess);
  }

  u8* p = HciParameters(buffer);
  WriteLE16(p + 6, packetType);
  p[8] = pageScanRepetitionMode;
  p[9] = pageScanMode;
  WriteLE16(p + 10, 0);  // clock offset unknown: the controller pages without it
  if (fullForm) p[12] = allow;
  return AddCommandQueue(buffer, shortTimeout ? kCreateConnectionShortSeconds : kCreateConnectionLongSeconds);
}

bool HCI_Disconnect(u16 handle, u8 reason) {
  TStackBuffer* buffer = SetupHCIBufferWithU16(kOpDisconnect, kHandleLength + 1, handle);
  if (buffer == nullptr) return false;
  HciParameters(buffer)[2] = reason;
  // From now on a new connection to this device waits until the old link is gone; a refused
  // command leaves the link as it was. (One refused by the lower transport after it was queued
  // is undone by the failure handling of the queue, like a refused Command Status.)
  const TLinks* link = CH2OpenLink(handle);
  const int before = link != nullptr ? link->state : LinkWanted;
  SetACL_LinkState(handle, LinkDisconnecting);
  if (AddCommandQueue(buffer, kDisconnectSeconds)) return true;
  SetACL_LinkState(handle, before);
  return false;
}

bool HCI_Accept_Connection_Request(const BD_ADDR* address, u8 role) {
  return SendAddressOctetCommand(kOpAcceptConnectionRequest, address, role);
}

bool HCI_Reject_Connection_Request(const BD_ADDR* address, u8 reason) {
  return SendAddressOctetCommand(kOpRejectConnectionRequest, address, reason);
}

bool HCI_Link_Key_Request_Reply(const BD_ADDR* address, const u8 key[16]) {
  TStackBuffer* buffer = SetupHCIBufferWithBD_ADDR(kOpLinkKeyRequestReply, kAddressLength + kLinkKeyLength, address);
  if (buffer == nullptr) return false;
  buffer->wipeOnFree = 1;  // the key must not linger in freed memory
  u8* p = HciParameters(buffer) + kAddressLength;
  if (key != nullptr) {
    std::memcpy(p, key, kLinkKeyLength);
  } else {
    std::memset(p, 0, kLinkKeyLength);
  }
  return AddCommandQueue(buffer, kTimeoutSendNow);
}

bool HCI_Link_Key_Request_Neg_Reply(const BD_ADDR* address) {
  return SendAddressCommand(kOpLinkKeyRequestNegReply, address, kTimeoutSendNow);
}

bool HCI_PIN_Code_Request_Reply(const BD_ADDR* address, const char* pin) {
  TStackBuffer* buffer = SetupHCIBufferWithBD_ADDR(kOpPinCodeRequestReply, kAddressLength + 1 + kPinCodeLength, address);
  if (buffer == nullptr) return false;
  buffer->wipeOnFree = 1;  // the PIN must not linger in freed memory
  u8* p = HciParameters(buffer) + kAddressLength;
  // The PIN goes out zero-padded; only the caller's text up to its terminator is read. An empty
  // PIN is sent as one zero octet, the shortest PIN the controller takes.
  const std::size_t length = pin != nullptr ? strnlen(pin, kPinCodeLength) : 0;
  p[0] = static_cast<u8>(length == 0 ? 1 : length);
  std::memset(p + 1, 0, kPinCodeLength);
  if (length != 0) std::memcpy(p + 1, pin, length);
  return AddCommandQueue(buffer, kTimeoutSendNow);
}

bool HCI_PIN_Code_Request_Neg_Reply(const BD_ADDR* address) {
  return SendAddressCommand(kOpPinCodeRequestNegReply, address, kTimeoutSendNow);
}

bool HCI_Change_Packet_Type(u16 handle, u16 packetType) {
  TStackBuffer* buffer = SetupHCIBufferWithU16(kOpChangePacketType, kHandleLength + 2, handle);
  if (buffer == nullptr) return false;
  WriteLE16(HciParameters(buffer) + 2, packetType);
  return AddCommandQueue(buffer, kTimeoutNone);
}

bool HCI_Authentication_Requested(u16 handle) {
  TStackBuffer* buffer = SetupHCIBufferWithU16(kOpAuthenticationRequested, kHandleLength, handle);
  if (buffer == nullptr) return false;
  return AddCommandQueue(buffer, kTimeoutNone);
}

bool HCI_SetConEncryption(u16 handle, bool on) {
  TStackBuffer* buffer = SetupHCIBufferWithU16(kOpSetConnectionEncryption, kHandleLength + 1, handle);
  if (buffer == nullptr) return false;
  HciParameters(buffer)[2] = on ? 1 : 0;
  return AddCommandQueue(buffer, kTimeoutNone);
}

bool HCI_Remote_Name_Request(const BD_ADDR* address, u8 pageScanRepetitionMode, u8 pageScanMode,
                             u16 clockOffset) {
  TStackBuffer* buffer = SetupHCIBufferWithBD_ADDR(kOpRemoteNameRequest, kAddressLength + 4, address);
  if (buffer == nullptr) return false;
  u8* p = HciParameters(buffer);
  p[6] = pageScanRepetitionMode;
  p[7] = pageScanMode;
  WriteLE16(p + 8, clockOffset != 0 ? static_cast<u16>(clockOffset | kClockOffsetValid) : 0);
  return AddCommandQueue(buffer, kRemoteNameSeconds);
}

bool HCI_Switch_Role(const BD_ADDR* address, u8 role) { return SendAddressOctetCommand(kOpSwitchRole, address, role); }

bool HCI_Read_Link_Policy_Settings(u16 handle) { return SendHandleCommand(kOpReadLinkPolicySettings, handle); }

bool HCI_Write_Link_Policy_Settings(u16 handle, u16 settings) {
  TStackBuffer* buffer = SetupHCIBufferWithU16(kOpWriteLinkPolicySettings, kHandleLength + 2, handle);
  if (buffer == nullptr) return false;
  WriteLE16(HciParameters(buffer) + 2, settings);
  return AddCommandQueue(buffer, kTimeoutNone);
}

bool HCI_Reset() {
  // The controller forgets every link; so does the table, whether or not the command can be
  // built, and no data queued for a link of before may reach a new link that gets its handle.
  // The channels on those links go first, while the records still name their devices.
  L2TotalDisconnection();
  DellAllConDevices();
  LtFlushAllAcl();
  return SendBareCommand(kOpReset, kTimeoutSendNow);
}

bool HCI_Set_Event_Filter() {
  TStackBuffer* buffer = SetupHCIBuffer(kOpSetEventFilter, 3);
  if (buffer == nullptr) return false;
  u8* p = HciParameters(buffer);
  p[0] = kFilterTypeConnectionSetup;
  p[1] = kFilterConditionAllDevices;
  p[2] = (Hci().ForceBeingMaster && RoleSwitchSupported()) ? kAutoAcceptWithRoleSwitch : kAutoAcceptNoRoleSwitch;
  return AddCommandQueue(buffer, kTimeoutNone);
}

bool HCI_Write_PIN_Type(u8 type) { return SendOctetCommand(kOpWritePinType, type); }

bool HCI_Change_Local_Name(const char* name) {
  TStackBuffer* buffer = SetupHCIBuffer(kOpChangeLocalName, kLocalNameLength);
  if (buffer == nullptr) return false;
  u8* p = HciParameters(buffer);
  const std::size_t length = name != nullptr ? strnlen(name, kLocalNameLength - 1) : 0;
  std::memset(p, 0, kLocalNameLength);
  if (length != 0) std::memcpy(p, name, length);
  return AddCommandQueue(buffer, kTimeoutNone);
}

bool HCI_Read_Local_Name() { return SendBareCommand(kOpReadLocalName, kTimeoutNone); }

bool HCI_Write_Page_Timeout(u16 slots) {
  TStackBuffer* buffer = SetupHCIBufferWithU16(kOpWritePageTimeout, 2, slots);
  if (buffer == nullptr) return false;
  return AddCommandQueue(buffer, kTimeoutNone);
}

bool HCI_Write_Scan_Enable(u8 mode) { return SendOctetCommand(kOpWriteScanEnable, mode); }

bool HCI_Read_Class_of_Device() { return SendBareCommand(kOpReadClassOfDevice, kTimeoutNone); }

bool HCI_Write_Class_of_Device(const u8 classOfDevice[3]) {
  TStackBuffer* buffer = SetupHCIBuffer(kOpWriteClassOfDevice, kClassOfDeviceLength);
  if (buffer == nullptr) return false;
  u8* p = HciParameters(buffer);
  if (classOfDevice != nullptr) {
    std::memcpy(p, classOfDevice, kClassOfDeviceLength);
  } else {
    std::memset(p, 0, kClassOfDeviceLength);
  }
  return AddCommandQueue(buffer, kTimeoutNone);
}

bool HCI_Read_Voice_Setting() { return SendBareCommand(kOpReadVoiceSetting, kTimeoutNone); }
bool HCI_Read_Local_Features() { return SendBareCommand(kOpReadLocalFeatures, kTimeoutNone); }
bool HCI_Read_Buffer_Size() { return SendBareCommand(kOpReadBufferSize, kTimeoutNone); }
bool HCI_Read_BD_ADDR() { return SendBareCommand(kOpReadBdAddr, kTimeoutNone); }
bool HCI_Get_Link_Quality(u16 handle) { return SendHandleCommand(kOpGetLinkQuality, handle); }
bool HCI_Write_BD_ADDR(const BD_ADDR* address) { return SendAddressCommand(kOpVendorWriteBdAddr, address, kTimeoutNone); }
bool HCI_Read_Revision_Information() { return SendBareCommand(kOpVendorReadRevision, kTimeoutNone); }

bool HCI_DataPacket(TStackBuffer* buffer, u16 handle, u8 flags, u16 cookie) {
  if (buffer == nullptr) return false;
  // The header goes into the room in front of the data; a buffer without that room would have
  // its own header overwritten, so it is dropped instead.
  if (buffer->start < sizeof(TStackBuffer) + kAclHeaderLength) {
    TlFreeBuf(buffer);
    return false;
  }
  const u16 length = buffer->length;
  TlAdjBufStart(buffer, -static_cast<s32>(kAclHeaderLength));
  u8* data = TlBufData(buffer);
  data[0] = kIndicatorAcl;
  // Only 12 bits are the handle; the boundary flags take bits 12-13.
  const u16 h = handle & kAclHandleMask;
  data[1] = static_cast<u8>(h & 0xFF);
  data[2] = static_cast<u8>((h >> 8) | flags);
  WriteLE16(data + 3, length);
  return LtAddLsOutQueue(buffer, cookie);
}

void HcPacketDone(u16 handle, u16 cookie, u8 tag) { L2PacketDone(handle, cookie, tag); }
