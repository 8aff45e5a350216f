// SDP data elements: the self-describing values that service records, requests and responses
// are made of. A header octet carries the type (bits 3-7) and the size index (bits 0-2); size
// indices 5-7 are followed by a length field of 1, 2 or 4 octets. Every integer on the wire is
// most significant octet first.
//
// Writing goes through a bounded writer over caller memory; reading goes through TByteReader and
// never trusts a size read from the wire.
#pragma once

#include <cstddef>
#include <cstdint>

#include "stack/core/bt_types.h"
#include "stack/core/byte_reader.h"

// Type descriptors (bits 3-7 of the header octet). Values 9-31 are reserved.
inline constexpr u8 kSdpTypeNil = 0;
inline constexpr u8 kSdpTypeUnsigned = 1;
inline constexpr u8 kSdpTypeSigned = 2;
inline constexpr u8 kSdpTypeUUID = 3;
inline constexpr u8 kSdpTypeText = 4;
inline constexpr u8 kSdpTypeBoolean = 5;
inline constexpr u8 kSdpTypeSequence = 6;
inline constexpr u8 kSdpTypeAlternative = 7;
inline constexpr u8 kSdpTypeURL = 8;

// Size indices (bits 0-2). 0-4 give the data size directly (nil has none at index 0); 5-7 say
// that the data size follows in the next 1, 2 or 4 octets.
inline constexpr u8 kSdpSize1 = 0;
inline constexpr u8 kSdpSize2 = 1;
inline constexpr u8 kSdpSize4 = 2;
inline constexpr u8 kSdpSize8 = 3;
inline constexpr u8 kSdpSize16 = 4;
inline constexpr u8 kSdpSizeNext8 = 5;
inline constexpr u8 kSdpSizeNext16 = 6;
inline constexpr u8 kSdpSizeNext32 = 7;

inline constexpr u8 SdpHeaderOctet(u8 type, u8 sizeIndex) { return static_cast<u8>(type << 3 | sizeIndex); }
inline constexpr u8 SdpHeaderType(u8 header) { return static_cast<u8>(header >> 3); }
inline constexpr u8 SdpHeaderSizeIndex(u8 header) { return static_cast<u8>(header & 0x07); }

// Header octets the stack uses by value.
inline constexpr u8 kSdpNil = SdpHeaderOctet(kSdpTypeNil, kSdpSize1);                  // 0x00
inline constexpr u8 kSdpUint8 = SdpHeaderOctet(kSdpTypeUnsigned, kSdpSize1);           // 0x08
inline constexpr u8 kSdpUint16 = SdpHeaderOctet(kSdpTypeUnsigned, kSdpSize2);          // 0x09
inline constexpr u8 kSdpUint32 = SdpHeaderOctet(kSdpTypeUnsigned, kSdpSize4);          // 0x0A
inline constexpr u8 kSdpUUID16 = SdpHeaderOctet(kSdpTypeUUID, kSdpSize2);              // 0x19
inline constexpr u8 kSdpUUID32 = SdpHeaderOctet(kSdpTypeUUID, kSdpSize4);              // 0x1A
inline constexpr u8 kSdpUUID128 = SdpHeaderOctet(kSdpTypeUUID, kSdpSize16);            // 0x1C
inline constexpr u8 kSdpText8 = SdpHeaderOctet(kSdpTypeText, kSdpSizeNext8);           // 0x25
inline constexpr u8 kSdpText16 = SdpHeaderOctet(kSdpTypeText, kSdpSizeNext16);         // 0x26
inline constexpr u8 kSdpText32 = SdpHeaderOctet(kSdpTypeText, kSdpSizeNext32);         // 0x27
inline constexpr u8 kSdpDES8 = SdpHeaderOctet(kSdpTypeSequence, kSdpSizeNext8);        // 0x35
inline constexpr u8 kSdpDES16 = SdpHeaderOctet(kSdpTypeSequence, kSdpSizeNext16);      // 0x36
inline constexpr u8 kSdpDES32 = SdpHeaderOctet(kSdpTypeSequence, kSdpSizeNext32);      // 0x37

// How many sequences (or alternatives) may be nested inside each other in one element. A
// sequence at the top level is at nesting level 1. The bound keeps the recursion of anyone
// walking a peer's element small and fixed.
inline constexpr u8 kSdpMaxNesting = 8;

// ---- Writing ----

// A bounded writer over caller memory. A write that does not fit sets `ok` to false for good and
// writes nothing more, so a builder writes all its elements and then checks once.
struct TSdpWriter {
  u8* begin;
  u8* pos;
  u8* end;
  bool ok;
};

inline TSdpWriter SdpWriterOver(u8* data, std::size_t length) { return TSdpWriter{data, data, data + length, true}; }
inline std::size_t SdpWrittenLength(const TSdpWriter& writer) { return static_cast<std::size_t>(writer.pos - writer.begin); }

// A header with an explicit size index; for indices 5-7 `dataSize` goes into the length field
// and must fit it. Fails for a size index outside 0-7 or a type outside 0-31.
void SdpWriteHeader(TSdpWriter& writer, u8 type, u8 sizeIndex, u32 dataSize);

void SdpWriteNil(TSdpWriter& writer);
void SdpWriteBoolean(TSdpWriter& writer, bool value);
void SdpWriteUint8(TSdpWriter& writer, u8 value);
void SdpWriteUint16(TSdpWriter& writer, u16 value);
void SdpWriteUint32(TSdpWriter& writer, u32 value);
void SdpWriteUint64(TSdpWriter& writer, std::uint64_t value);
void SdpWriteUint128(TSdpWriter& writer, const u8 value[16]);  // octets in transmission order
void SdpWriteInt8(TSdpWriter& writer, std::int8_t value);
void SdpWriteInt16(TSdpWriter& writer, std::int16_t value);
void SdpWriteInt32(TSdpWriter& writer, std::int32_t value);
void SdpWriteInt64(TSdpWriter& writer, std::int64_t value);
void SdpWriteInt128(TSdpWriter& writer, const u8 value[16]);  // two's complement, transmission order
void SdpWriteUUID16(TSdpWriter& writer, u16 uuid);
void SdpWriteUUID32(TSdpWriter& writer, u32 uuid);
void SdpWriteUUID128(TSdpWriter& writer, const u8 uuid[16]);
// Text and URLs take the smallest length field that holds their length.
void SdpWriteText(TSdpWriter& writer, const u8* text, u32 length);
void SdpWriteURL(TSdpWriter& writer, const u8* url, u32 length);

// A sequence or alternative whose length is not known when its header is written: the header
// is written with a zero length, and SdpEndSequence fills in the length of everything written
// since. `sizeIndex` (5-7) chooses the length field; the content must fit it.
struct TSdpSequenceMark {
  std::size_t headerOffset;  // from the writer's begin
  u8 sizeIndex;
};
TSdpSequenceMark SdpBeginSequence(TSdpWriter& writer, u8 sizeIndex = kSdpSizeNext8);
TSdpSequenceMark SdpBeginAlternative(TSdpWriter& writer, u8 sizeIndex = kSdpSizeNext8);
void SdpEndSequence(TSdpWriter& writer, const TSdpSequenceMark& mark);

// ---- Reading ----

// Why an element could not be read.
enum TSdpReadResult : u8 {
  kSdpReadOk = 0,
  kSdpReadTruncated,          // the header, length field or data runs past the buffer
  kSdpReadSizeOverflow,       // header + data size does not fit in 32 bits
  kSdpReadReservedType,       // type descriptor 9-31
  kSdpReadInvalidSize,        // size index not allowed for the type
  kSdpReadTooDeep,            // sequences nested deeper than kSdpMaxNesting
  kSdpReadPastSequence,       // an element inside a sequence runs past the sequence's end
  kSdpReadNotSequence,        // a sequence walk asked of an element that is none
};

// One element as read: its header and where its data lies (inside the reader's buffer).
struct TSdpElement {
  u8 type;
  u8 sizeIndex;
  u32 dataSize;
  const u8* data;
  u8 depth;  // number of sequences around the element; 0 at the top level
};

// Reads one top-level element's header and moves the reader past its data. The data is only
// checked to lie inside the buffer; the contents of a sequence are not read.
TSdpReadResult SdpReadElement(TByteReader& reader, TSdpElement* element);

// Walks the elements directly inside a sequence or alternative.
struct TSdpSequenceReader {
  TByteReader contents;
  u8 depth;  // depth of the elements inside
};
// Fails with kSdpReadNotSequence for other elements and kSdpReadTooDeep when the sequence would
// be nested deeper than kSdpMaxNesting.
TSdpReadResult SdpEnterSequence(const TSdpElement& sequence, TSdpSequenceReader* walker);
inline bool SdpMoreElements(const TSdpSequenceReader& walker) { return walker.contents.Remaining() != 0; }
// The next element inside; kSdpReadPastSequence when it does not end within the sequence.
TSdpReadResult SdpNextElement(TSdpSequenceReader& walker, TSdpElement* element);

// Reads one element and checks everything nested in it, down to the nesting bound.
TSdpReadResult SdpCheckElement(TByteReader& reader);

// Values of elements already read. Each is false, leaving the output alone, for an element of
// another type or size.
bool SdpElementUnsigned(const TSdpElement& element, std::uint64_t* value);  // 1, 2, 4 or 8 octets
bool SdpElementSigned(const TSdpElement& element, std::int64_t* value);     // 1, 2, 4 or 8 octets
bool SdpElementBoolean(const TSdpElement& element, bool* value);
// 16-, 32- and 128-bit UUIDs, widened to 128 bits with the base UUID.
bool SdpElementUUID(const TSdpElement& element, u8 uuid[16]);
