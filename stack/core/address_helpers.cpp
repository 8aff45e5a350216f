/*
 * Copies, compares and invalidates device addresses, with null treated as no address, and swaps
 * byte order.
 */
#include "stack/core/address_helpers.h"

#include <cstring>

void MiInvalidateBD_ADDR(BD_ADDR* address) {
  if (address != nullptr) *address = InvalidBD_ADDR;
}

bool MiIsBD_ADDRvalid(const BD_ADDR* address) {
  return address != nullptr && std::memcmp(address->octet, InvalidBD_ADDR.octet, 6) != 0;
}

void MiBD_ADDRcpy(BD_ADDR* destination, const BD_ADDR* source) {
  if (destination == nullptr) return;
  *destination = source != nullptr ? *source : InvalidBD_ADDR;
}

int MiBD_ADDRcmp(const BD_ADDR* a, const BD_ADDR* b) {
  // A missing address never equals anything, so a lookup with null finds nothing.
  if (a == nullptr || b == nullptr) return 1;
  // Octet 0 is the least significant, so the result orders addresses consistently but not by
  // numeric value.
  for (int i = 0; i < 6; ++i) {
    if (a->octet[i] != b->octet[i]) return a->octet[i] < b->octet[i] ? -1 : 1;
  }
  return 0;
}

u32 htonl(u32 value) {
  // Swaps unconditionally, which assumes a little-endian machine: 0x11223344 becomes 0x44332211.
  return ((value & 0xFFu) << 24) | ((value & 0xFF00u) << 8) | ((value >> 8) & 0xFF00u) | (value >> 24);
}

// The cast drops the bits above 16: 0x1234 gives 0x123412, then 0x3412.
u16 htons(u16 value) { return static_cast<u16>((value << 8) | (value >> 8)); }
