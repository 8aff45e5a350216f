// A bounded reader over octets received from outside (controller or peer). Every read checks
// that the octets are there; a read past the end fails and sets `ok` to false for good, so a
// handler reads all its fields and then checks once whether the packet was long enough.
#pragma once

#include <cstring>

#include "stack/core/bt_types.h"

struct TByteReader {
  const u8* pos;
  const u8* end;
  bool ok;

  TByteReader(const u8* data, std::size_t length) : pos(data), end(data + length), ok(true) {}

  std::size_t Remaining() const { return static_cast<std::size_t>(end - pos); }
  bool HasRoom(std::size_t n) {
    if (!ok || Remaining() < n) {
      ok = false;
      return false;
    }
    return true;
  }
  u8 U8() {
    if (!HasRoom(1)) return 0;
    return *pos++;
  }
  u16 U16() {
    if (!HasRoom(2)) return 0;
    u16 v = ReadLE16(pos);
    pos += 2;
    return v;
  }
  // Most significant octet first, as SDP and RFCOMM's commands write them.
  u16 U16BE() {
    if (!HasRoom(2)) return 0;
    const u16 v = static_cast<u16>(pos[0] << 8 | pos[1]);
    pos += 2;
    return v;
  }
  u32 U32BE() {
    if (!HasRoom(4)) return 0;
    const u32 v = static_cast<u32>(pos[0]) << 24 | static_cast<u32>(pos[1]) << 16 | static_cast<u32>(pos[2]) << 8 | pos[3];
    pos += 4;
    return v;
  }
  BD_ADDR Address() {
    BD_ADDR a = InvalidBD_ADDR;
    if (!HasRoom(6)) return a;
    std::memcpy(a.octet, pos, 6);
    pos += 6;
    return a;
  }
  // Points at the next n octets and skips them; null (and `ok` false) when they are not there.
  const u8* Octets(std::size_t n) {
    if (!HasRoom(n)) return nullptr;
    const u8* p = pos;
    pos += n;
    return p;
  }
};
