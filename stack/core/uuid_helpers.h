// 128-bit UUIDs in network order, and the widening of 16- and 32-bit UUIDs with the base UUID.
#pragma once

#include "stack/core/bt_types.h"

extern const u8 BaseUUID[16];

void UUID16to128(u8 destination[16], const u8 source[2]);
void UUID32to128(u8 destination[16], const u8 source[4]);
bool UUIDsEqual16(const u8 uuid128[16], u16 value);
bool UUIDsEqual32(const u8 uuid128[16], u32 value);
bool UUIDsEqual128(const u8 a[16], const u8 b[16]);
