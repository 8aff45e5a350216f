#include "stack/core/stack_buffer.h"

#include "stack/core/host_interface.h"
#include "stack/core/stack_frame.h"

TStackBuffer* TlAllocBuf(unsigned size, u16 start, unsigned length) {
  // The data must lie inside the allocation, behind the header, and its length must fit the
  // u16 field; a request that breaks this is refused like one that finds no memory.
  if (start < sizeof(TStackBuffer) || length > 0xFFFF || size < static_cast<unsigned>(start) + length) {
    StackError(kStackErrorNoMemory);
    return nullptr;
  }
  auto* buffer = static_cast<TStackBuffer*>(HsAllocMem(size));
  if (buffer == nullptr) {
    StackError(kStackErrorNoMemory);
    return nullptr;
  }
  buffer->start = start;
  buffer->length = static_cast<u16>(length);
  buffer->tag = 0;
  buffer->wipeOnFree = 0;
  return buffer;
}

void TlAdjBufStart(TStackBuffer* buffer, s32 delta) {
  buffer->start = static_cast<u16>(buffer->start + delta);
  buffer->length = static_cast<u16>(buffer->length - delta);
}

void TlFreeBuf(TStackBuffer* buffer) {
  if (buffer == nullptr) return;
  if (buffer->wipeOnFree) {
    // start + length stays the end of the data however far the writer has advanced start.
    std::size_t end = static_cast<std::size_t>(buffer->start) + buffer->length;
    volatile u8* octets = reinterpret_cast<volatile u8*>(buffer);
    for (std::size_t i = 0; i < end; ++i) octets[i] = 0;
  }
  HsFreeMem(buffer);
}
