// The service records the stack publishes for its local services: serial port, dial-up
// networking, LAN access (all three an RFCOMM server channel), a printer port and a device
// identification service. A port device picks the record by its service class UUID, keeps the
// returned handle and later hides, shows or deletes the record through the database operations.
#pragma once

#include "stack/core/bt_types.h"

// Attribute ids the records use.
inline constexpr u16 kSdpAttrServiceClassIDList = 0x0001;
inline constexpr u16 kSdpAttrProtocolDescriptorList = 0x0004;
inline constexpr u16 kSdpAttrBrowseGroupList = 0x0005;
inline constexpr u16 kSdpAttrLanguageBaseAttributeIDList = 0x0006;
inline constexpr u16 kSdpAttrBluetoothProfileDescriptorList = 0x0009;
inline constexpr u16 kSdpAttrServiceName = 0x0100;

// The longest service name element: its text (with the terminating NUL while it fits) is at most
// this many octets.
inline constexpr u8 kSdpMaxServiceNameLength = 78;

// Builds the record for the service class `uuid` (16 octets; null means serial port) on RFCOMM
// server channel `channel`, named `name`. Returns its handle, or 0 for a class the stack has no
// record for (nothing is added) and when the record could not be completed (it then stays in
// the database, invisible).
u32 AddSDPbyUUID(const u8* uuid, u8 channel, const char* name);
u32 AddSDPSerialPortProfile(u8 channel, const char* name);
u32 AddSDPDUN(u8 channel, const char* name);
u32 AddSDPLAN(u8 channel, const char* name);
u32 AddSDP_KV_LPT(u8 channel, const char* name);
u32 AddSDP_KV_DevID();

// The attributes the builders share.
// ServiceName (0x0100): the name and its NUL, cut to kSdpMaxServiceNameLength octets.
void AddServiceName(const char* name, u32 handle);
// LanguageBaseAttributeIDList (0x0006): English, UTF-8, names from attribute 0x0100 on.
bool AddLanguageAttribute(u32 handle);
// ProtocolDescriptorList (0x0004): L2CAP, then RFCOMM with server channel `channel`.
void AddProtoSPP(u8 channel, u32 handle);
// BrowseGroupList (0x0005): the public browse root, so that a device that lists services by
// browsing finds the record.
bool AddPublicBrowseGroup(u32 handle);
