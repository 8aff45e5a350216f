// UUID matching over records and element data.
#include "stack/sdp/sdp_matching.h"

#include "stack/core/byte_reader.h"
#include "stack/core/uuid_helpers.h"
#include "stack/sdp/sdp_data_element.h"

namespace {

// Walks the elements of one level; sequences are entered, where the element reader bounds how
// deep they may go.
bool UUIDInElements(TSdpSequenceReader& walker, const u8 uuid[16]) {
  while (SdpMoreElements(walker)) {
    TSdpElement element{};
    // A malformed element ends only the level it is in: inside a nested sequence the caller sees
    // false and goes on with the element after that sequence.
    if (SdpNextElement(walker, &element) != kSdpReadOk) return false;
    if (element.type == kSdpTypeUUID) {
      u8 value[16];
      if (SdpElementUUID(element, value) && UUIDsEqual128(value, uuid)) return true;
    } else if (element.type == kSdpTypeSequence) {
      TSdpSequenceReader inner{TByteReader(nullptr, 0), 0};
      // A sequence that cannot be entered counts as one without the UUID, so the walk continues at
      // this level.
      if (SdpEnterSequence(element, &inner) == kSdpReadOk && UUIDInElements(inner, uuid)) return true;
    }
  }
  return false;
}

bool AttributeHoldsUUID(const TTAttribute* attribute, const u8 uuid[16]) {
  // With element data present, `value` is the length of that data; otherwise it holds the UUID
  // itself, as the next two cases read it.
  if (attribute->element != nullptr) return UUIDinData(attribute->element, attribute->value, uuid);
  if (attribute->type == kSdpUUID16) return UUIDsEqual16(uuid, static_cast<u16>(attribute->value));
  if (attribute->type == kSdpUUID32) return UUIDsEqual32(uuid, attribute->value);
  return false;
}

bool RecordHoldsUUID(const TTSR* record, const u8 uuid[16]) {
  for (const TTAttribute* a = record->attributes; a != nullptr; a = a->nextAttribute) {
    if (AttributeHoldsUUID(a, uuid)) return true;
  }
  return false;
}

}  // namespace

bool UUIDinData(const u8* data, u32 length, const u8 uuid[16]) {
  if (data == nullptr) return false;
  TSdpSequenceReader walker{TByteReader(data, length), 0};
  return UUIDInElements(walker, uuid);
}

bool UUIDListInSR(u32 count, const u8 (*uuids)[16], const TTSR* record, u32* handle) {
  // Without the count test an empty pattern would pass the loop below and match every record.
  if (count == 0 || record == nullptr) return false;
  for (u32 i = 0; i < count; ++i) {
    // Each UUID is searched from the first attribute again, so pattern order and duplicates do not
    // matter, and `handle` stays untouched on a miss.
    if (!RecordHoldsUUID(record, uuids[i])) return false;
  }
  *handle = SdRecordHandle(record);
  return true;
}
