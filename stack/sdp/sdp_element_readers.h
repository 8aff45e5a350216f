// Pointer-based readers of single data elements, for code that walks records and PDUs octet by
// octet. Each takes the element's first octet and an end pointer: the first octet past the
// data the caller holds. An end of null means "no bound" and is only for the stack's own
// records, which were checked when they were stored; anything from a remote device is read with
// its end. A size read from an element is compared with the octets left, never added blindly.
#pragma once

#include "stack/core/bt_types.h"

// A sequence header (0x35, 0x36 or 0x37): the result points at the first contained element and
// `length` receives the content length. Another header: `p` unchanged, nothing read. A sequence
// that does not fit before `end`: `end`.
const u8* ReadDES(const u8* p, u32* length, const u8* end);
// A UUID element (0x19, 0x1A or 0x1C), widened to 128 bits into `uuid`. Another header: `p`
// unchanged. An element that does not fit before `end`: end + 1.
const u8* ReadUUID(const u8* p, u8 uuid[16], const u8* end);
// A text element (0x25, 0x26 or 0x27): frees the string `*text` held, then gives a new
// NUL-terminated copy from the host's memory (null when memory runs out). Another header: `p`
// unchanged and `*text` null. An element that does not fit: end + 1.
const u8* ReadString(const u8* p, char** text, const u8* end);
// An unsigned integer of 1, 2 or 4 octets (0x08, 0x09, 0x0A). Another header: `p` unchanged.
// An element that does not fit: end + 1.
const u8* ReadUINT(const u8* p, u32* value, const u8* end);

// The pointer after the element at `p`, or null when its header is malformed or it runs past
// `end`.
const u8* SkipValueEx(const u8* p, const u8* end);
// As SkipValueEx, but `end` instead of null.
const u8* SkipValue(const u8* p, const u8* end);
// True when `end` is given and the element at `p` does not fit before it.
bool DataTooLong(const u8* p, const u8* end);

// The unsigned value of `octets` (at most 4) octets, most significant first.
inline u32 SdpBigEndianValue(const u8* p, unsigned octets) {
  u32 value = 0;
  for (unsigned i = 0; i < octets; ++i) value = value << 8 | p[i];
  return value;
}

// Frees a string given by ReadString (null does nothing).
void FreeSdpString(char* text);
