// Reads the input as a run of SDP data elements, as a peer's attribute lists arrive: each
// element's header, then every sequence and alternative walked element by element, and the value
// of every integer, boolean and UUID read out. The input is copied into an allocation of exactly
// its size, so a read past the end is seen by the sanitizers. Checks that every element accepted
// lies within what contains it and that the nesting bound holds.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "stack/sdp/sdp_data_element.h"

namespace {

void CheckInside(const TSdpElement& element, const u8* begin, const u8* end) {
  if (element.data < begin || element.data > end) std::abort();
  if (element.dataSize > static_cast<std::size_t>(end - element.data)) std::abort();
  if (element.depth > kSdpMaxNesting) std::abort();
}

// Reads an element's value the way a client would; the result is only checked for consistency.
void ReadValue(const TSdpElement& element) {
  std::uint64_t unsignedValue = 0;
  std::int64_t signedValue = 0;
  bool boolean = false;
  u8 uuid[16];
  const bool isUnsigned = SdpElementUnsigned(element, &unsignedValue);
  const bool isSigned = SdpElementSigned(element, &signedValue);
  const bool isBoolean = SdpElementBoolean(element, &boolean);
  const bool isUUID = SdpElementUUID(element, uuid);
  if (isUnsigned + isSigned + isBoolean + isUUID > 1) std::abort();  // one element, one kind
  if (element.type == kSdpTypeUUID && !isUUID) std::abort();  // every UUID read was a valid size
}

// Walks an element and everything inside it; returns the first failure met.
TSdpReadResult Walk(const TSdpElement& element, const u8* begin, const u8* end) {
  CheckInside(element, begin, end);
  ReadValue(element);
  if (element.type != kSdpTypeSequence && element.type != kSdpTypeAlternative) return kSdpReadOk;
  TSdpSequenceReader walker{TByteReader(nullptr, 0), 0};
  const TSdpReadResult entered = SdpEnterSequence(element, &walker);
  if (entered != kSdpReadOk) {
    if (entered != kSdpReadTooDeep || element.depth < kSdpMaxNesting) std::abort();
    return entered;
  }
  while (SdpMoreElements(walker)) {
    TSdpElement inner{};
    TSdpReadResult result = SdpNextElement(walker, &inner);
    if (result != kSdpReadOk) return result;
    if (inner.depth != element.depth + 1) std::abort();
    result = Walk(inner, element.data, element.data + element.dataSize);
    if (result != kSdpReadOk) return result;
  }
  return kSdpReadOk;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  u8* exact = static_cast<u8*>(std::malloc(size == 0 ? 1 : size));
  if (exact == nullptr) return 0;
  if (size != 0) std::memcpy(exact, data, size);
  const u8* end = exact + size;

  // Walking by hand and checking in one call must agree on every element.
  TByteReader reader(exact, size);
  TByteReader checker(exact, size);
  while (reader.Remaining() != 0) {
    TSdpElement element{};
    TSdpReadResult result = SdpReadElement(reader, &element);
    if (result == kSdpReadOk) result = Walk(element, exact, end);
    if (SdpCheckElement(checker) != result) std::abort();
    if (result != kSdpReadOk) break;
    if (checker.pos != reader.pos) std::abort();
  }
  std::free(exact);
  return 0;
}
