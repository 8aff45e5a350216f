// The profile records, attribute by attribute. Each builder adds its attributes in a fixed
// order and then makes the record visible; only the attributes that identify the service (its
// class, its profile, the device identification protocol) decide whether the record counts as
// built. Every record is in the public browse group, as devices that browse expect.
#include "stack/sdp/sdp_profile_records.h"

#include <cstring>

#include "stack/core/uuid_helpers.h"
#include "stack/sdp/sdp_database.h"

namespace {

// ServiceClassIDList elements.
constexpr u8 ScIDSPP[] = {0x35, 0x03, 0x19, 0x11, 0x01};
constexpr u8 ScIDDUN[] = {0x35, 0x03, 0x19, 0x11, 0x03};
constexpr u8 ScIDLAN[] = {0x35, 0x03, 0x19, 0x11, 0x02};
// The printer port and device identification services have 128-bit classes of their own.
constexpr u8 ScIDLPT[] = {0x35, 0x11, 0x1C, 0xCC, 0xE3, 0x05, 0x90, 0xEC, 0x87, 0x11, 0xD4,
                          0xA5, 0xA8, 0x00, 0xE0, 0x18, 0x90, 0x0A, 0xC1};
constexpr u8 ScIDDevID[] = {0x35, 0x11, 0x1C, 0xD5, 0xFA, 0x69, 0xA0, 0xEC, 0x88, 0x11, 0xD4,
                            0xA5, 0xA8, 0x00, 0xE0, 0x18, 0x90, 0x0A, 0xC1};
// BluetoothProfileDescriptorList elements: the profile's UUID, version 1.0.
constexpr u8 ProfSPP[] = {0x35, 0x08, 0x35, 0x06, 0x19, 0x11, 0x01, 0x09, 0x01, 0x00};
constexpr u8 ProfDUN[] = {0x35, 0x08, 0x35, 0x06, 0x19, 0x11, 0x03, 0x09, 0x01, 0x00};
constexpr u8 ProfLAN[] = {0x35, 0x08, 0x35, 0x06, 0x19, 0x11, 0x02, 0x09, 0x01, 0x00};
// BrowseGroupList element: the public browse root (0x1002), where browsing devices start.
constexpr u8 BrowsePublicRoot[] = {0x35, 0x03, 0x19, 0x10, 0x02};
// Language en (0x656E), encoding 106 (UTF-8), names based at attribute 0x0100.
constexpr u8 LanguageBaseEn[] = {0x35, 0x09, 0x09, 0x65, 0x6E, 0x09, 0x00, 0x6A, 0x09, 0x01, 0x00};
// L2CAP; RFCOMM with the server channel in the last octet.
constexpr u8 ProtoSPP[] = {0x35, 0x0C, 0x35, 0x03, 0x19, 0x01, 0x00, 0x35, 0x05, 0x19, 0x00, 0x03, 0x08, 0x00};
// The device identification service listens on L2CAP PSM 0x1D77.
constexpr u8 ProtoDevID[] = {0x35, 0x08, 0x35, 0x06, 0x19, 0x01, 0x00, 0x09, 0x1D, 0x77};
constexpr char SNameDevID[] = "Device Id Service";

constexpr u16 kUuidSerialPort = 0x1101;
constexpr u16 kUuidLanAccess = 0x1102;
constexpr u16 kUuidDialupNetworking = 0x1103;
// Where the 128-bit UUID starts inside a class list element (35 11 1C).
constexpr std::size_t kClassUuidOffset = 3;

template <std::size_t N>
bool Add(u32 handle, u16 id, const u8 (&element)[N]) {
  return SdAddAttribute(handle, id, element, N);
}

// The records that run on an RFCOMM server channel, with a profile descriptor.
u32 AddRfcommProfileRecord(const u8 (&serviceClass)[5], const u8 (&profile)[10], u8 channel, const char* name) {
  const u32 handle = SdAddSR();
  if (!Add(handle, kSdpAttrServiceClassIDList, serviceClass)) return 0;
  AddProtoSPP(channel, handle);
  AddPublicBrowseGroup(handle);
  AddLanguageAttribute(handle);
  if (!Add(handle, kSdpAttrBluetoothProfileDescriptorList, profile)) return 0;
  AddServiceName(name, handle);
  return SdSetValid(handle) ? handle : 0;
}

}  // namespace

void AddServiceName(const char* name, u32 handle) {
  u8 element[2 + kSdpMaxServiceNameLength];
  const std::size_t length = name != nullptr ? std::strlen(name) : 0;
  // The NUL goes with the name while it fits; a longer name is cut without one.
  const std::size_t n = length + 1 <= kSdpMaxServiceNameLength ? length + 1 : kSdpMaxServiceNameLength;
  element[0] = 0x25;
  element[1] = static_cast<u8>(n);
  if (length != 0) std::memcpy(element + 2, name, n < length ? n : length);
  if (n > length) element[2 + length] = 0;
  SdAddAttribute(handle, kSdpAttrServiceName, element, static_cast<u32>(2 + n));
}

bool AddPublicBrowseGroup(u32 handle) { return Add(handle, kSdpAttrBrowseGroupList, BrowsePublicRoot); }

bool AddLanguageAttribute(u32 handle) { return Add(handle, kSdpAttrLanguageBaseAttributeIDList, LanguageBaseEn); }

void AddProtoSPP(u8 channel, u32 handle) {
  u8 element[sizeof ProtoSPP];
  std::memcpy(element, ProtoSPP, sizeof element);
  element[sizeof element - 1] = channel;
  Add(handle, kSdpAttrProtocolDescriptorList, element);
}

u32 AddSDPSerialPortProfile(u8 channel, const char* name) {
  return AddRfcommProfileRecord(ScIDSPP, ProfSPP, channel, name);
}

u32 AddSDPDUN(u8 channel, const char* name) { return AddRfcommProfileRecord(ScIDDUN, ProfDUN, channel, name); }

u32 AddSDPLAN(u8 channel, const char* name) { return AddRfcommProfileRecord(ScIDLAN, ProfLAN, channel, name); }

u32 AddSDP_KV_LPT(u8 channel, const char* name) {
  const u32 handle = SdAddSR();
  if (!Add(handle, kSdpAttrServiceClassIDList, ScIDLPT)) return 0;
  AddProtoSPP(channel, handle);
  AddPublicBrowseGroup(handle);
  AddServiceName(name, handle);
  return SdSetValid(handle) ? handle : 0;
}

u32 AddSDP_KV_DevID() {
  const u32 handle = SdAddSR();
  if (!Add(handle, kSdpAttrServiceClassIDList, ScIDDevID)) return 0;
  if (!Add(handle, kSdpAttrProtocolDescriptorList, ProtoDevID)) return 0;
  AddPublicBrowseGroup(handle);
  AddServiceName(SNameDevID, handle);
  return SdSetValid(handle) ? handle : 0;
}

u32 AddSDPbyUUID(const u8* uuid, u8 channel, const char* name) {
  if (uuid == nullptr || UUIDsEqual16(uuid, kUuidSerialPort)) return AddSDPSerialPortProfile(channel, name);
  if (UUIDsEqual16(uuid, kUuidLanAccess)) return AddSDPLAN(channel, name);
  if (UUIDsEqual16(uuid, kUuidDialupNetworking)) return AddSDPDUN(channel, name);
  if (UUIDsEqual128(uuid, ScIDLPT + kClassUuidOffset)) return AddSDP_KV_LPT(channel, name);
  if (UUIDsEqual128(uuid, ScIDDevID + kClassUuidOffset)) return AddSDP_KV_DevID();
  return 0;
}
