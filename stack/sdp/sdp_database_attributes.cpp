// Attribute values: storing them in a record (small values by value, larger elements as a copy
// of the whole element) and writing them back out as ID/value pairs of an attribute list.
#include <cstring>

#include "stack/core/byte_reader.h"
#include "stack/core/host_interface.h"
#include "stack/core/stack_records.h"
#include "stack/sdp/sdp_data_element.h"
#include "stack/sdp/sdp_database.h"
#include "stack/sdp/sdp_element_readers.h"

namespace {

void PutBigEndian(u8* p, u32 value, unsigned octets) {
  for (unsigned i = 0; i < octets; ++i) p[i] = static_cast<u8>(value >> (8 * (octets - 1 - i)));
}

// Size indices 0-2 are held by value; larger elements are kept whole.
bool HeldByValue(u8 header) { return SdpHeaderSizeIndex(header) <= kSdpSize4; }

// Octets of the value of a by-value attribute: 0 for nil, else 1, 2 or 4.
unsigned ValueOctets(u8 header) {
  if (header == kSdpNil) return 0;
  return 1u << SdpHeaderSizeIndex(header);
}

bool FitsOctets(u32 value, unsigned octets) { return octets >= 4 || value >> (8 * octets) == 0; }

bool InsertNew(u32 handle, TTAttribute content) {
  // The handle is the database's to give: a second attribute 0x0000 would change it.
  if (content.id == kSdpAttrServiceRecordHandle) return false;
  TTSR* record = SRHandle2SR(handle);
  if (record == nullptr) return false;
  TTAttribute* attribute = NewStackRecord<TTAttribute>();
  if (attribute == nullptr) return false;
  *attribute = content;
  NewSRAtrib(record, attribute);
  return true;
}

}  // namespace

void NewSRAtrib(TTSR* record, TTAttribute* attribute) {
  TTAttribute** link = &record->attributes;
  while (*link != nullptr && (*link)->id < attribute->id) link = &(*link)->nextAttribute;
  attribute->nextAttribute = *link;
  *link = attribute;
  RaiseRecordState(record);
}

bool SdAddAttribute(u32 handle, u16 id, const u8* element, u32 length) {
  if (element == nullptr || length == 0 || SRHandle2SR(handle) == nullptr) return false;
  // Only a well-formed element that lies inside the caller's octets is stored, so that every
  // later walk over stored elements can trust their sizes.
  TByteReader reader(element, length);
  if (SdpCheckElement(reader) != kSdpReadOk) return false;
  const u32 total = static_cast<u32>(reader.pos - element);
  const u8 header = element[0];
  if (HeldByValue(header)) {
    const unsigned octets = ValueOctets(header);
    return InsertNew(handle, TTAttribute{id, header, SdpBigEndianValue(element + 1, octets), nullptr, nullptr});
  }
  auto* copy = static_cast<u8*>(HsAllocMem(total));
  if (copy == nullptr) return false;
  std::memcpy(copy, element, total);
  if (InsertNew(handle, TTAttribute{id, header, total, copy, nullptr})) return true;
  HsFreeMem(copy);
  return false;
}

bool SdAddAttributeINT(u32 handle, u16 id, u8 type, u32 value) {
  if (type != kSdpUint8 && type != kSdpUint16 && type != kSdpUint32 && type != kSdpUUID16 && type != kSdpUUID32) {
    return false;
  }
  // A value wider than its element would be cut when written out.
  if (!FitsOctets(value, ValueOctets(type))) return false;
  return InsertNew(handle, TTAttribute{id, type, value, nullptr, nullptr});
}

bool AddToAttributeList(u8* out, const TTAttribute* attribute, u32 room, u32* written) {
  constexpr u32 kIdOctets = 3;  // the ID as a uint16 element
  if (room <= 8) return false;
  u32 length = 0;
  if (HeldByValue(attribute->type)) {
    length = kIdOctets + 1 + ValueOctets(attribute->type);
  } else {
    if (attribute->value >= room - kIdOctets) return false;  // value + 3 must stay below room
    length = kIdOctets + attribute->value;
  }
  if (length >= room) return false;
  out[0] = kSdpUint16;
  PutBigEndian(out + 1, attribute->id, 2);
  if (HeldByValue(attribute->type)) {
    out[3] = attribute->type;
    PutBigEndian(out + 4, attribute->value, ValueOctets(attribute->type));
  } else {
    std::memcpy(out + kIdOctets, attribute->element, attribute->value);
  }
  *written = length;
  return true;
}
