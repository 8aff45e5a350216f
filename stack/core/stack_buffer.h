// The one buffer format every layer uses: a small header, header room, then the data. A layer
// prepends its header by moving `start` back into the room, so packets are never copied on the
// way down. A buffer belongs to one party at a time; ownership moves with every hand-over.
#pragma once

#include "stack/core/bt_types.h"

struct TStackBuffer {
  u16 start;   // offset of the first data octet, counted from the beginning of the allocation
  u16 length;  // number of data octets
  u8 tag;      // owner mark, handed back when the packet has been written
  u8 wipeOnFree;  // the buffer carries a secret (PIN, link key): zeroed before it is freed
};
static_assert(sizeof(TStackBuffer) == 6, "the buffer header is six octets; producers' start values rely on it");

// Header room each producer reserves (the `start` it passes to TlAllocBuf).
inline constexpr u16 kStartHciCommand = 6;
inline constexpr u16 kStartReceivedEvent = 10;
inline constexpr u16 kStartReceivedAcl = 6;
inline constexpr u16 kStartL2capSignalling = 11;
inline constexpr u16 kStartL2capFragment = 15;
inline constexpr u16 kStartL2capPayload = 6;

// Allocates `size` octets from the host; null (and StackError 7) when memory runs out.
TStackBuffer* TlAllocBuf(unsigned size, u16 start, unsigned length);
// start += delta, length -= delta (both as u16).
void TlAdjBufStart(TStackBuffer* buffer, s32 delta);
// Frees a buffer (null does nothing); buffers marked wipeOnFree are zeroed first.
void TlFreeBuf(TStackBuffer* buffer);

inline u8* TlBufData(TStackBuffer* buffer) { return reinterpret_cast<u8*>(buffer) + buffer->start; }
inline const u8* TlBufData(const TStackBuffer* buffer) {
  return reinterpret_cast<const u8*>(buffer) + buffer->start;
}
