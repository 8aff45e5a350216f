/*
 * Widens short UUIDs by writing their octets over the front of the base UUID, so that UUIDs of
 * different lengths compare as 16 plain octets.
 */
#include "stack/core/uuid_helpers.h"

#include <cstring>

// 00000000-0000-1000-8000-00805F9B34FB, the base of every 16- and 32-bit UUID.
const u8 BaseUUID[16] = {0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10, 0x00,
                         0x80, 0x00, 0x00, 0x80, 0x5F, 0x9B, 0x34, 0xFB};

void UUID16to128(u8 destination[16], const u8 source[2]) {
  std::memcpy(destination, BaseUUID, 16);
  // The 16-bit value is the low half of the first 32-bit field: 0x1101 gives
  // 00001101-0000-1000-8000-00805F9B34FB.
  destination[2] = source[0];
  destination[3] = source[1];
}

void UUID32to128(u8 destination[16], const u8 source[4]) {
  std::memcpy(destination, BaseUUID, 16);
  std::memcpy(destination, source, 4);
}

bool UUIDsEqual16(const u8 uuid128[16], u16 value) {
  u8 widened[16];
  // High octet first, whatever the host's byte order: 0x0100 becomes 01 00.
  const u8 octets[2] = {static_cast<u8>(value >> 8), static_cast<u8>(value & 0xFF)};
  UUID16to128(widened, octets);
  return UUIDsEqual128(uuid128, widened);
}

bool UUIDsEqual32(const u8 uuid128[16], u32 value) {
  u8 widened[16];
  const u8 octets[4] = {static_cast<u8>(value >> 24), static_cast<u8>(value >> 16),
                        static_cast<u8>(value >> 8), static_cast<u8>(value)};
  UUID32to128(widened, octets);
  return UUIDsEqual128(uuid128, widened);
}

bool UUIDsEqual128(const u8 a[16], const u8 b[16]) { return std::memcmp(a, b, 16) == 0; }
