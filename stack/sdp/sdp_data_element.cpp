// SDP data elements: writing them big-endian into bounded memory, and reading them from outside
// input with every size checked against the buffer before it is used.
#include "stack/sdp/sdp_data_element.h"

#include <cstring>

#include "stack/core/uuid_helpers.h"

namespace {

// Data size of size indices 0-4; nil at index 0 is the one exception (no data).
constexpr u8 kFixedDataSize[5] = {1, 2, 4, 8, 16};
// Octets of the length field that follows the header octet, by size index.
constexpr u8 kLengthFieldSize[8] = {0, 0, 0, 0, 0, 1, 2, 4};

bool HasWriteRoom(TSdpWriter& writer, std::size_t n) {
  if (!writer.ok || static_cast<std::size_t>(writer.end - writer.pos) < n) {
    writer.ok = false;
    return false;
  }
  return true;
}

// Writes `octets` octets of `value`, most significant first, into p.
void PutBigEndian(u8* p, std::uint64_t value, unsigned octets) {
  for (unsigned i = 0; i < octets; ++i) p[i] = static_cast<u8>(value >> (8 * (octets - 1 - i)));
}

std::uint64_t GetBigEndian(const u8* p, unsigned octets) {
  std::uint64_t value = 0;
  for (unsigned i = 0; i < octets; ++i) value = value << 8 | p[i];
  return value;
}

// Header octet plus a value of `octets` octets (size index 0-3).
void WriteFixed(TSdpWriter& writer, u8 header, std::uint64_t value, unsigned octets) {
  if (!HasWriteRoom(writer, 1 + octets)) return;
  writer.pos[0] = header;
  PutBigEndian(writer.pos + 1, value, octets);
  writer.pos += 1 + octets;
}

void WriteOctets(TSdpWriter& writer, u8 header, const u8* octets, std::size_t length) {
  if (!HasWriteRoom(writer, 1 + length)) return;
  writer.pos[0] = header;
  if (length != 0) std::memcpy(writer.pos + 1, octets, length);
  writer.pos += 1 + length;
}

// The smallest of size indices 5-7 whose length field holds `length`.
u8 SmallestLengthIndex(u32 length) {
  if (length <= 0xFF) return kSdpSizeNext8;
  if (length <= 0xFFFF) return kSdpSizeNext16;
  return kSdpSizeNext32;
}

void WriteVariable(TSdpWriter& writer, u8 type, const u8* data, u32 length) {
  SdpWriteHeader(writer, type, SmallestLengthIndex(length), length);
  if (!HasWriteRoom(writer, length)) return;
  if (length != 0) std::memcpy(writer.pos, data, length);
  writer.pos += length;
}

TSdpSequenceMark BeginContainer(TSdpWriter& writer, u8 type, u8 sizeIndex) {
  TSdpSequenceMark mark{SdpWrittenLength(writer), sizeIndex};
  if (sizeIndex < kSdpSizeNext8 || sizeIndex > kSdpSizeNext32) {
    writer.ok = false;  // a container's length always follows in a length field
    return mark;
  }
  SdpWriteHeader(writer, type, sizeIndex, 0);
  return mark;
}

// Whether a type may carry a size index, as the encoding allows it.
bool SizeIndexValidForType(u8 type, u8 sizeIndex) {
  switch (type) {
    case kSdpTypeNil:
    case kSdpTypeBoolean:
      return sizeIndex == kSdpSize1;  // nil has no data, a boolean exactly one octet
    case kSdpTypeUnsigned:
    case kSdpTypeSigned:
      return sizeIndex <= kSdpSize16;
    case kSdpTypeUUID:
      return sizeIndex == kSdpSize2 || sizeIndex == kSdpSize4 || sizeIndex == kSdpSize16;
    case kSdpTypeText:
    case kSdpTypeSequence:
    case kSdpTypeAlternative:
    case kSdpTypeURL:
      return sizeIndex >= kSdpSizeNext8;  // always a length field
    default:
      return false;
  }
}

// Reads one element at `depth`. `runOut` is the result when the element does not fit in the
// reader: the buffer's end at the top level, the sequence's end inside one.
TSdpReadResult ReadOne(TByteReader& reader, TSdpElement* element, u8 depth, TSdpReadResult runOut) {
  const u8* header = reader.Octets(1);
  if (header == nullptr) return runOut;
  const u8 type = SdpHeaderType(*header);
  const u8 sizeIndex = SdpHeaderSizeIndex(*header);
  if (type > kSdpTypeURL) return kSdpReadReservedType;
  if (!SizeIndexValidForType(type, sizeIndex)) return kSdpReadInvalidSize;

  u32 dataSize = 0;
  if (sizeIndex >= kSdpSizeNext8) {
    const unsigned fieldSize = kLengthFieldSize[sizeIndex];
    const u8* field = reader.Octets(fieldSize);
    if (field == nullptr) return runOut;
    dataSize = static_cast<u32>(GetBigEndian(field, fieldSize));
    // The whole element's length must be expressible in 32 bits.
    if (std::uint64_t{1} + fieldSize + dataSize > 0xFFFFFFFFu) return kSdpReadSizeOverflow;
  } else if (type != kSdpTypeNil) {
    dataSize = kFixedDataSize[sizeIndex];
  }
  const u8* data = reader.Octets(dataSize);
  if (data == nullptr) return runOut;
  *element = TSdpElement{type, sizeIndex, dataSize, data, depth};
  return kSdpReadOk;
}

bool IsContainer(u8 type) { return type == kSdpTypeSequence || type == kSdpTypeAlternative; }

// Checks everything inside a container, depth first; the recursion is bounded by kSdpMaxNesting.
TSdpReadResult CheckContents(const TSdpElement& element) {
  if (!IsContainer(element.type)) return kSdpReadOk;
  TSdpSequenceReader walker{TByteReader(nullptr, 0), 0};
  TSdpReadResult result = SdpEnterSequence(element, &walker);
  while (result == kSdpReadOk && SdpMoreElements(walker)) {
    TSdpElement inner{};
    result = SdpNextElement(walker, &inner);
    if (result == kSdpReadOk) result = CheckContents(inner);
  }
  return result;
}

}  // namespace

void SdpWriteHeader(TSdpWriter& writer, u8 type, u8 sizeIndex, u32 dataSize) {
  if (type > 31 || sizeIndex > kSdpSizeNext32) {
    writer.ok = false;
    return;
  }
  const unsigned fieldSize = kLengthFieldSize[sizeIndex];
  if (fieldSize == 1 && dataSize > 0xFF) writer.ok = false;
  if (fieldSize == 2 && dataSize > 0xFFFF) writer.ok = false;
  if (!HasWriteRoom(writer, 1 + fieldSize)) return;
  writer.pos[0] = SdpHeaderOctet(type, sizeIndex);
  PutBigEndian(writer.pos + 1, dataSize, fieldSize);
  writer.pos += 1 + fieldSize;
}

void SdpWriteNil(TSdpWriter& writer) { WriteOctets(writer, kSdpNil, nullptr, 0); }
void SdpWriteBoolean(TSdpWriter& writer, bool value) {
  WriteFixed(writer, SdpHeaderOctet(kSdpTypeBoolean, kSdpSize1), value ? 1 : 0, 1);
}
void SdpWriteUint8(TSdpWriter& writer, u8 value) { WriteFixed(writer, kSdpUint8, value, 1); }
void SdpWriteUint16(TSdpWriter& writer, u16 value) { WriteFixed(writer, kSdpUint16, value, 2); }
void SdpWriteUint32(TSdpWriter& writer, u32 value) { WriteFixed(writer, kSdpUint32, value, 4); }
void SdpWriteUint64(TSdpWriter& writer, std::uint64_t value) {
  WriteFixed(writer, SdpHeaderOctet(kSdpTypeUnsigned, kSdpSize8), value, 8);
}
void SdpWriteUint128(TSdpWriter& writer, const u8 value[16]) {
  WriteOctets(writer, SdpHeaderOctet(kSdpTypeUnsigned, kSdpSize16), value, 16);
}
void SdpWriteInt8(TSdpWriter& writer, std::int8_t value) {
  WriteFixed(writer, SdpHeaderOctet(kSdpTypeSigned, kSdpSize1), static_cast<u8>(value), 1);
}
void SdpWriteInt16(TSdpWriter& writer, std::int16_t value) {
  WriteFixed(writer, SdpHeaderOctet(kSdpTypeSigned, kSdpSize2), static_cast<u16>(value), 2);
}
void SdpWriteInt32(TSdpWriter& writer, std::int32_t value) {
  WriteFixed(writer, SdpHeaderOctet(kSdpTypeSigned, kSdpSize4), static_cast<u32>(value), 4);
}
void SdpWriteInt64(TSdpWriter& writer, std::int64_t value) {
  WriteFixed(writer, SdpHeaderOctet(kSdpTypeSigned, kSdpSize8), static_cast<std::uint64_t>(value), 8);
}
void SdpWriteInt128(TSdpWriter& writer, const u8 value[16]) {
  WriteOctets(writer, SdpHeaderOctet(kSdpTypeSigned, kSdpSize16), value, 16);
}
void SdpWriteUUID16(TSdpWriter& writer, u16 uuid) { WriteFixed(writer, kSdpUUID16, uuid, 2); }
void SdpWriteUUID32(TSdpWriter& writer, u32 uuid) { WriteFixed(writer, kSdpUUID32, uuid, 4); }
void SdpWriteUUID128(TSdpWriter& writer, const u8 uuid[16]) { WriteOctets(writer, kSdpUUID128, uuid, 16); }
void SdpWriteText(TSdpWriter& writer, const u8* text, u32 length) { WriteVariable(writer, kSdpTypeText, text, length); }
void SdpWriteURL(TSdpWriter& writer, const u8* url, u32 length) { WriteVariable(writer, kSdpTypeURL, url, length); }

TSdpSequenceMark SdpBeginSequence(TSdpWriter& writer, u8 sizeIndex) {
  return BeginContainer(writer, kSdpTypeSequence, sizeIndex);
}
TSdpSequenceMark SdpBeginAlternative(TSdpWriter& writer, u8 sizeIndex) {
  return BeginContainer(writer, kSdpTypeAlternative, sizeIndex);
}

void SdpEndSequence(TSdpWriter& writer, const TSdpSequenceMark& mark) {
  if (!writer.ok) return;
  const unsigned fieldSize = kLengthFieldSize[mark.sizeIndex];
  const std::size_t contentStart = mark.headerOffset + 1 + fieldSize;
  const std::size_t written = SdpWrittenLength(writer);
  if (written < contentStart) {
    writer.ok = false;
    return;
  }
  const std::uint64_t length = written - contentStart;
  // The content must fit the length field chosen when the header was written.
  if (fieldSize < 8 && (length >> (8 * fieldSize)) != 0) {
    writer.ok = false;
    return;
  }
  PutBigEndian(writer.begin + mark.headerOffset + 1, length, fieldSize);
}

TSdpReadResult SdpReadElement(TByteReader& reader, TSdpElement* element) {
  return ReadOne(reader, element, 0, kSdpReadTruncated);
}

TSdpReadResult SdpEnterSequence(const TSdpElement& sequence, TSdpSequenceReader* walker) {
  if (!IsContainer(sequence.type)) return kSdpReadNotSequence;
  // The sequence itself sits at nesting level depth + 1.
  if (sequence.depth >= kSdpMaxNesting) return kSdpReadTooDeep;
  *walker = TSdpSequenceReader{TByteReader(sequence.data, sequence.dataSize), static_cast<u8>(sequence.depth + 1)};
  return kSdpReadOk;
}

TSdpReadResult SdpNextElement(TSdpSequenceReader& walker, TSdpElement* element) {
  return ReadOne(walker.contents, element, walker.depth, kSdpReadPastSequence);
}

TSdpReadResult SdpCheckElement(TByteReader& reader) {
  TSdpElement element{};
  const TSdpReadResult result = SdpReadElement(reader, &element);
  if (result != kSdpReadOk) return result;
  return CheckContents(element);
}

bool SdpElementUnsigned(const TSdpElement& element, std::uint64_t* value) {
  if (element.type != kSdpTypeUnsigned || element.sizeIndex > kSdpSize8) return false;
  *value = GetBigEndian(element.data, element.dataSize);
  return true;
}

bool SdpElementSigned(const TSdpElement& element, std::int64_t* value) {
  if (element.type != kSdpTypeSigned || element.sizeIndex > kSdpSize8) return false;
  std::uint64_t raw = GetBigEndian(element.data, element.dataSize);
  const unsigned bits = 8 * element.dataSize;
  // Sign-extend from the element's width.
  if (bits < 64 && (raw >> (bits - 1)) != 0) raw |= ~std::uint64_t{0} << bits;
  *value = static_cast<std::int64_t>(raw);
  return true;
}

bool SdpElementBoolean(const TSdpElement& element, bool* value) {
  if (element.type != kSdpTypeBoolean || element.dataSize != 1) return false;
  *value = element.data[0] != 0;
  return true;
}

bool SdpElementUUID(const TSdpElement& element, u8 uuid[16]) {
  if (element.type != kSdpTypeUUID) return false;
  switch (element.dataSize) {
    case 2:
      UUID16to128(uuid, element.data);
      return true;
    case 4:
      UUID32to128(uuid, element.data);
      return true;
    case 16:
      std::memcpy(uuid, element.data, 16);
      return true;
    default:
      return false;
  }
}
