// Basic types shared by every layer of the stack: octet widths and the device address.
#pragma once

#include <cstddef>
#include <cstdint>

using u8 = std::uint8_t;
using u16 = std::uint16_t;
using u32 = std::uint32_t;
using s16 = std::int16_t;
using s32 = std::int32_t;

// A Bluetooth device address, least significant octet first, exactly as in HCI packets.
struct BD_ADDR {
  u8 octet[6];
};

// Six octets 0xFF: no address.
inline constexpr BD_ADDR InvalidBD_ADDR{{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}};

// Little-endian field access for the HCI and L2CAP wire formats.
inline u16 ReadLE16(const u8* p) { return static_cast<u16>(p[0] | (p[1] << 8)); }
inline void WriteLE16(u8* p, u16 value) {
  p[0] = static_cast<u8>(value & 0xFF);
  p[1] = static_cast<u8>(value >> 8);
}
inline u32 ReadLE32(const u8* p) { return static_cast<u32>(ReadLE16(p)) | static_cast<u32>(ReadLE16(p + 2)) << 16; }
