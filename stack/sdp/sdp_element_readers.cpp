// Pointer-based element readers over the bounded element reader.
#include "stack/sdp/sdp_element_readers.h"

#include <cstring>

#include "stack/core/host_interface.h"
#include "stack/core/uuid_helpers.h"
#include "stack/sdp/sdp_data_element.h"

namespace {

struct TElementExtent {
  u32 headerSize;  // header octet and length field
  u32 dataSize;
};

// Measures the element at `p`. With an end, false when the header is malformed or anything runs
// past the end. Without one the element is the stack's own, checked when it was stored.
bool MeasureElement(const u8* p, const u8* end, TElementExtent* extent) {
  if (end != nullptr) {
    if (p == nullptr || p >= end) return false;
    TByteReader reader(p, static_cast<std::size_t>(end - p));
    TSdpElement element{};
    if (SdpReadElement(reader, &element) != kSdpReadOk) return false;
    *extent = TElementExtent{static_cast<u32>(element.data - p), element.dataSize};
    return true;
  }
  const u8 type = SdpHeaderType(*p);
  const u8 sizeIndex = SdpHeaderSizeIndex(*p);
  if (sizeIndex < kSdpSizeNext8) {
    *extent = TElementExtent{1, type == kSdpTypeNil ? 0u : 1u << sizeIndex};
    return true;
  }
  const unsigned fieldSize = sizeIndex == kSdpSizeNext8 ? 1 : sizeIndex == kSdpSizeNext16 ? 2 : 4;
  *extent = TElementExtent{1 + fieldSize, SdpBigEndianValue(p + 1, fieldSize)};
  return true;
}

// The readers' answer for an element that does not fit: one past the end, so that a caller
// comparing with the end sees the failure.
const u8* PastEnd(const u8* end) { return end + 1; }

// No header octet before the end: nothing can be read, not even the kind of element.
bool NoHeader(const u8* p, const u8* end) { return end != nullptr && p >= end; }

}  // namespace

const u8* ReadDES(const u8* p, u32* length, const u8* end) {
  if (NoHeader(p, end)) return end;
  if (*p != kSdpDES8 && *p != kSdpDES16 && *p != kSdpDES32) return p;
  TElementExtent extent{};
  if (!MeasureElement(p, end, &extent)) return end;
  *length = extent.dataSize;
  return p + extent.headerSize;
}

const u8* ReadUUID(const u8* p, u8 uuid[16], const u8* end) {
  if (NoHeader(p, end)) return PastEnd(end);
  if (*p != kSdpUUID16 && *p != kSdpUUID32 && *p != kSdpUUID128) return p;
  TElementExtent extent{};
  if (!MeasureElement(p, end, &extent)) return PastEnd(end);
  const u8* data = p + extent.headerSize;
  if (*p == kSdpUUID16) {
    UUID16to128(uuid, data);
  } else if (*p == kSdpUUID32) {
    UUID32to128(uuid, data);
  } else {
    std::memcpy(uuid, data, 16);
  }
  return data + extent.dataSize;
}

const u8* ReadString(const u8* p, char** text, const u8* end) {
  FreeSdpString(*text);
  *text = nullptr;
  if (NoHeader(p, end)) return PastEnd(end);
  if (*p != kSdpText8 && *p != kSdpText16 && *p != kSdpText32) return p;
  TElementExtent extent{};
  if (!MeasureElement(p, end, &extent)) return PastEnd(end);
  const u8* data = p + extent.headerSize;
  // A text as long as the whole address space cannot be copied with its terminator.
  if (extent.dataSize < 0xFFFFFFFFu) {
    auto* copy = static_cast<char*>(HsAllocMem(std::size_t{extent.dataSize} + 1));
    if (copy != nullptr) {
      std::memcpy(copy, data, extent.dataSize);
      copy[extent.dataSize] = '\0';
      *text = copy;
    }
  }
  return data + extent.dataSize;
}

const u8* ReadUINT(const u8* p, u32* value, const u8* end) {
  if (NoHeader(p, end)) return PastEnd(end);
  if (*p != kSdpUint8 && *p != kSdpUint16 && *p != kSdpUint32) return p;
  TElementExtent extent{};
  if (!MeasureElement(p, end, &extent)) return PastEnd(end);
  const u8* data = p + extent.headerSize;
  *value = SdpBigEndianValue(data, extent.dataSize);
  return data + extent.dataSize;
}

const u8* SkipValueEx(const u8* p, const u8* end) {
  TElementExtent extent{};
  if (!MeasureElement(p, end, &extent)) return nullptr;
  return p + extent.headerSize + extent.dataSize;
}

const u8* SkipValue(const u8* p, const u8* end) {
  const u8* next = SkipValueEx(p, end);
  return next != nullptr ? next : end;
}

bool DataTooLong(const u8* p, const u8* end) { return end != nullptr && SkipValueEx(p, end) == nullptr; }

void FreeSdpString(char* text) {
  if (text != nullptr) HsFreeMem(text);
}
