// SDP data elements: each writer's octets byte for byte, elements read back to the values they
// were written from, and malformed elements from outside rejected with the reason.
#include <cstdint>
#include <functional>
#include <vector>

#include <gtest/gtest.h>

#include "stack/core/uuid_helpers.h"
#include "stack/sdp/sdp_data_element.h"

namespace {

using Octets = std::vector<u8>;

// This is 0x1101 set on the Bluetooth base UUID: octets 2 and 3 hold 0x11 and 0x01, the rest is
// the base. The read test relies on that when it compares this array with short UUIDs.
const u8 kUuid128[16] = {0x00, 0x00, 0x11, 0x01, 0x00, 0x00, 0x10, 0x00,
                         0x80, 0x00, 0x00, 0x80, 0x5F, 0x9B, 0x34, 0xFB};
// There is no terminating zero, so every use passes the length 3 beside the pointer.
const u8 kText[3] = {'C', 'O', 'M'};

// Runs the callback over a buffer of `room` octets and returns just the octets it wrote. The
// default of 512 leaves space for the 300-octet text with its 3-octet header. A failed writer is
// recorded by a non-fatal check, so the caller's own comparison still runs.
Octets Written(const std::function<void(TSdpWriter&)>& write, std::size_t room = 512) {
  Octets buffer(room);
  TSdpWriter writer = SdpWriterOver(buffer.data(), buffer.size());
  write(writer);
  EXPECT_TRUE(writer.ok);
  buffer.resize(SdpWrittenLength(writer));
  return buffer;
}

TEST(SdpDataElementWrite, WritesEachElementByteForByte) {
  // The first expected octet is the type shifted left by three, plus the size index: a uint16 is
  // type 1 with index 1, so 1 * 8 + 1 = 0x09, and a sequence with an 8-bit length is 6 * 8 + 5 =
  // 0x35. Numbers follow with the most significant octet first.
  const struct {
    const char* name;
    std::function<void(TSdpWriter&)> write;
    Octets octets;
  } cases[] = {
      {"nil", [](TSdpWriter& w) { SdpWriteNil(w); }, {0x00}},
      {"true", [](TSdpWriter& w) { SdpWriteBoolean(w, true); }, {0x28, 0x01}},
      {"false", [](TSdpWriter& w) { SdpWriteBoolean(w, false); }, {0x28, 0x00}},
      {"uint8", [](TSdpWriter& w) { SdpWriteUint8(w, 0xAB); }, {0x08, 0xAB}},
      {"uint16", [](TSdpWriter& w) { SdpWriteUint16(w, 0x0100); }, {0x09, 0x01, 0x00}},
      {"uint32", [](TSdpWriter& w) { SdpWriteUint32(w, 0x00010002); }, {0x0A, 0x00, 0x01, 0x00, 0x02}},
      {"uint64", [](TSdpWriter& w) { SdpWriteUint64(w, 0x0102030405060708); },
       {0x0B, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08}},
      {"uint128", [](TSdpWriter& w) { SdpWriteUint128(w, kUuid128); },
       {0x0C, 0x00, 0x00, 0x11, 0x01, 0x00, 0x00, 0x10, 0x00, 0x80, 0x00, 0x00, 0x80, 0x5F, 0x9B, 0x34, 0xFB}},
      {"int8", [](TSdpWriter& w) { SdpWriteInt8(w, -2); }, {0x10, 0xFE}},
      {"int16", [](TSdpWriter& w) { SdpWriteInt16(w, -2); }, {0x11, 0xFF, 0xFE}},
      {"int32", [](TSdpWriter& w) { SdpWriteInt32(w, 0x12345678); }, {0x12, 0x12, 0x34, 0x56, 0x78}},
      {"int64", [](TSdpWriter& w) { SdpWriteInt64(w, -1); }, {0x13, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}},
      {"uuid16", [](TSdpWriter& w) { SdpWriteUUID16(w, 0x1101); }, {0x19, 0x11, 0x01}},
      {"uuid32", [](TSdpWriter& w) { SdpWriteUUID32(w, 0x00011101); }, {0x1A, 0x00, 0x01, 0x11, 0x01}},
      {"uuid128", [](TSdpWriter& w) { SdpWriteUUID128(w, kUuid128); },
       {0x1C, 0x00, 0x00, 0x11, 0x01, 0x00, 0x00, 0x10, 0x00, 0x80, 0x00, 0x00, 0x80, 0x5F, 0x9B, 0x34, 0xFB}},
      {"text", [](TSdpWriter& w) { SdpWriteText(w, kText, 3); }, {0x25, 0x03, 'C', 'O', 'M'}},
      {"url", [](TSdpWriter& w) { SdpWriteURL(w, kText, 3); }, {0x45, 0x03, 'C', 'O', 'M'}},
      {"header with 16-bit length", [](TSdpWriter& w) { SdpWriteHeader(w, kSdpTypeText, kSdpSizeNext16, 0x0102); },
       {0x26, 0x01, 0x02}},
      {"header with 32-bit length", [](TSdpWriter& w) { SdpWriteHeader(w, kSdpTypeSequence, kSdpSizeNext32, 0x01020304); },
       {0x37, 0x01, 0x02, 0x03, 0x04}},
      {"version number list",
       [](TSdpWriter& w) {
         // The mark links the end call to its begin call. The length becomes known only once the
         // content is written: 0x09 0x01 0x00 makes 3, the second expected octet.
         const TSdpSequenceMark list = SdpBeginSequence(w);
         SdpWriteUint16(w, 0x0100);
         SdpEndSequence(w, list);
       },
       {0x35, 0x03, 0x09, 0x01, 0x00}},
      {"nested sequences with a 16-bit length",
       [](TSdpWriter& w) {
         // The outer length counts the inner headers too: 2 + 3 octets for the UUID list and 2 + 0
         // for the empty one give 7, written as 0x00 0x07. Inner sequences must be ended before
         // the outer one for this sum to be right.
         const TSdpSequenceMark outer = SdpBeginSequence(w, kSdpSizeNext16);
         const TSdpSequenceMark inner = SdpBeginSequence(w);
         SdpWriteUUID16(w, 0x0100);
         SdpEndSequence(w, inner);
         const TSdpSequenceMark empty = SdpBeginSequence(w);
         SdpEndSequence(w, empty);
         SdpEndSequence(w, outer);
       },
       {0x36, 0x00, 0x07, 0x35, 0x03, 0x19, 0x01, 0x00, 0x35, 0x00}},
      {"alternative with a 32-bit length",
       [](TSdpWriter& w) {
         // SdpEndSequence closes alternatives as well as sequences. The nil inside is a single
         // header octet, so the four length octets hold 1.
         const TSdpSequenceMark alternative = SdpBeginAlternative(w, kSdpSizeNext32);
         SdpWriteNil(w);
         SdpEndSequence(w, alternative);
       },
       {0x3F, 0x00, 0x00, 0x00, 0x01, 0x00}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Written(c.write), c.octets);
  }
}

// 255 is the largest length that fits one octet, so that text has a 2-octet header. 300 is 0x012C
// and needs the 16-bit field, which makes the header 3 octets.
TEST(SdpDataElementWrite, TextTakesTheSmallestLengthField) {
  const Octets text(300, 'x');
  const Octets shortText = Written([&](TSdpWriter& w) { SdpWriteText(w, text.data(), 255); });
  EXPECT_EQ(shortText.size(), 2u + 255);
  EXPECT_EQ(Octets(shortText.begin(), shortText.begin() + 2), (Octets{0x25, 0xFF}));
  const Octets longText = Written([&](TSdpWriter& w) { SdpWriteText(w, text.data(), 300); });
  EXPECT_EQ(longText.size(), 3u + 300);
  EXPECT_EQ(Octets(longText.begin(), longText.begin() + 3), (Octets{0x26, 0x01, 0x2C}));
}

TEST(SdpDataElementWrite, FailsWithoutWritingPastItsRoom) {
  // The first three cases have room for one octet less than the element takes: a uint32 needs 5, a
  // 128-bit UUID 17, and the text 2 + 3 = 5. The others have ample room and must fail because of
  // the length or the size index.
  const struct {
    const char* name;
    std::function<void(TSdpWriter&)> write;
    std::size_t room;
  } cases[] = {
      {"uint32 in four octets", [](TSdpWriter& w) { SdpWriteUint32(w, 1); }, 4},
      {"uuid128 in sixteen octets", [](TSdpWriter& w) { SdpWriteUUID128(w, kUuid128); }, 16},
      {"text body", [](TSdpWriter& w) { SdpWriteText(w, kText, 3); }, 4},
      {"sequence content longer than its 8-bit length",
       [](TSdpWriter& w) {
         // Each uint16 takes 3 octets, so 86 of them make 258, over the 255 an 8-bit length can
         // state. All of it fits in the 512 octets of room, so only ending the sequence can reveal
         // the failure.
         const TSdpSequenceMark list = SdpBeginSequence(w, kSdpSizeNext8);
         for (int i = 0; i < 86; ++i) SdpWriteUint16(w, 0);  // 258 octets
         SdpEndSequence(w, list);
       },
       512},
      {"sequence with a fixed size index", [](TSdpWriter& w) { SdpBeginSequence(w, kSdpSize4); }, 16},
      {"header length over its 8-bit field", [](TSdpWriter& w) { SdpWriteHeader(w, kSdpTypeText, kSdpSizeNext8, 256); }, 16},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Eight guard octets follow the room. The writer is told only `c.room`, so a write just past
    // it changes a guard octet yet stays inside the vector, where the loop below can find it.
    Octets buffer(c.room + 8, 0xEE);
    TSdpWriter writer = SdpWriterOver(buffer.data(), c.room);
    c.write(writer);
    EXPECT_FALSE(writer.ok);
    for (std::size_t i = c.room; i < buffer.size(); ++i) EXPECT_EQ(buffer[i], 0xEE) << "octet " << i;
  }
}

TEST(SdpDataElementRead, ReadsBackWhatWasWritten) {
  const Octets record = Written([](TSdpWriter& w) {
    // The order of these writes matters: the checks below pick the elements by index, from 0 for
    // the uint8 to 9 for the nil.
    const TSdpSequenceMark list = SdpBeginSequence(w, kSdpSizeNext16);
    SdpWriteUint8(w, 0xFE);
    // The highest and lowest bits are both set, so a reader that dropped the upper half or went
    // through a narrower type would return another number.
    SdpWriteUint64(w, 0x8000000000000001);
    // Stored in two octets as 0xFED4, this must be sign-extended to come back as -300 in 64 bits
    // instead of 65236.
    SdpWriteInt16(w, -300);
    SdpWriteInt64(w, -5);
    SdpWriteBoolean(w, true);
    SdpWriteUUID16(w, 0x1101);
    SdpWriteUUID32(w, 0x12345678);
    SdpWriteUUID128(w, kUuid128);
    SdpWriteText(w, kText, 3);
    SdpWriteNil(w);
    SdpEndSequence(w, list);
  });
  TByteReader reader(record.data(), record.size());
  TSdpElement list{};
  ASSERT_EQ(SdpReadElement(reader, &list), kSdpReadOk);
  EXPECT_EQ(reader.Remaining(), 0u);
  EXPECT_EQ(list.type, kSdpTypeSequence);
  EXPECT_EQ(list.sizeIndex, kSdpSizeNext16);
  // The header takes 3 octets here, one for type and size and two for the 16-bit length; dataSize
  // leaves them out.
  EXPECT_EQ(list.dataSize, record.size() - 3);
  EXPECT_EQ(list.depth, 0);

  // The walker starts over an empty reader only because it needs some value; SdpEnterSequence sets
  // it to the list's content before it is used.
  TSdpSequenceReader walker{TByteReader(nullptr, 0), 0};
  ASSERT_EQ(SdpEnterSequence(list, &walker), kSdpReadOk);
  std::vector<TSdpElement> items;
  while (SdpMoreElements(walker)) {
    TSdpElement item{};
    // The fatal check also ends the loop: an element that cannot be read leaves the test instead
    // of being tried again without end.
    ASSERT_EQ(SdpNextElement(walker, &item), kSdpReadOk);
    EXPECT_EQ(item.depth, 1);
    items.push_back(item);
  }
  ASSERT_EQ(items.size(), 10u);

  std::uint64_t unsignedValue = 0;
  std::int64_t signedValue = 0;
  bool boolean = false;
  u8 uuid[16] = {};
  u8 expected[16] = {};
  ASSERT_TRUE(SdpElementUnsigned(items[0], &unsignedValue));
  EXPECT_EQ(unsignedValue, 0xFEu);
  ASSERT_TRUE(SdpElementUnsigned(items[1], &unsignedValue));
  EXPECT_EQ(unsignedValue, 0x8000000000000001u);
  ASSERT_TRUE(SdpElementSigned(items[2], &signedValue));
  EXPECT_EQ(signedValue, -300);
  ASSERT_TRUE(SdpElementSigned(items[3], &signedValue));
  EXPECT_EQ(signedValue, -5);
  ASSERT_TRUE(SdpElementBoolean(items[4], &boolean));
  EXPECT_TRUE(boolean);
  ASSERT_TRUE(SdpElementUUID(items[5], uuid));
  EXPECT_TRUE(UUIDsEqual128(uuid, kUuid128));  // 0x1101 on the base UUID
  // UUIDs of each size come out as 16 octets. The 32-bit one is checked twice, against its short
  // value and against the full form that UUID32to128 builds from the same four octets.
  ASSERT_TRUE(SdpElementUUID(items[6], uuid));
  EXPECT_TRUE(UUIDsEqual32(uuid, 0x12345678));
  const u8 octets32[4] = {0x12, 0x34, 0x56, 0x78};
  UUID32to128(expected, octets32);
  EXPECT_TRUE(UUIDsEqual128(uuid, expected));
  ASSERT_TRUE(SdpElementUUID(items[7], uuid));
  EXPECT_TRUE(UUIDsEqual16(uuid, 0x1101));
  EXPECT_EQ(items[8].type, kSdpTypeText);
  EXPECT_EQ(Octets(items[8].data, items[8].data + items[8].dataSize), (Octets{'C', 'O', 'M'}));
  EXPECT_EQ(items[9].type, kSdpTypeNil);
  EXPECT_EQ(items[9].dataSize, 0u);

  // A value asked of an element of another type is refused and the output left alone.
  unsignedValue = 7;
  EXPECT_FALSE(SdpElementUnsigned(items[5], &unsignedValue));
  EXPECT_EQ(unsignedValue, 7u);
  EXPECT_FALSE(SdpElementUUID(items[0], uuid));
  EXPECT_FALSE(SdpElementBoolean(items[9], &boolean));
  // 0xFE would fit a signed 64-bit value, but the element's type decides, not its range.
  EXPECT_FALSE(SdpElementSigned(items[0], &signedValue));
  TSdpSequenceReader notAList{TByteReader(nullptr, 0), 0};
  EXPECT_EQ(SdpEnterSequence(items[0], &notAList), kSdpReadNotSequence);
}

TEST(SdpDataElementRead, RejectsMalformedElementsWithTheirReason) {
  // Truncated means the input itself ends too soon; past-sequence means the enclosing list does.
  // In 0x35 0x02 0x09 0x01 0x00 the uint16 is all there, but its 3 octets exceed the 2 the list
  // declares. Overflow concerns header plus data: 5 + 0xFFFFFFFB is exactly 2^32 and overflows,
  // while 5 + 0xFFFFFFF0 still fits 32 bits and is merely truncated.
  const struct {
    const char* name;
    Octets octets;
    TSdpReadResult result;
  } cases[] = {
      {"empty input", {}, kSdpReadTruncated},
      {"uint16 missing an octet", {0x09, 0x01}, kSdpReadTruncated},
      {"uint128 missing its data", {0x0C}, kSdpReadTruncated},
      {"8-bit length field missing", {0x25}, kSdpReadTruncated},
      {"32-bit length field cut short", {0x37, 0x00, 0x00, 0x01}, kSdpReadTruncated},
      {"text longer than the buffer", {0x25, 0x04, 'a', 'b', 'c'}, kSdpReadTruncated},
      {"sequence longer than the buffer", {0x35, 0x05, 0x09, 0x01, 0x00}, kSdpReadTruncated},
      {"32-bit length near the top", {0x27, 0xFF, 0xFF, 0xFF, 0xF0, 'a'}, kSdpReadTruncated},
      {"element size past 32 bits", {0x37, 0xFF, 0xFF, 0xFF, 0xFF}, kSdpReadSizeOverflow},
      {"element size just past 32 bits", {0x47, 0xFF, 0xFF, 0xFF, 0xFB}, kSdpReadSizeOverflow},
      {"reserved type 9", {0x48}, kSdpReadReservedType},
      {"reserved type 31", {0xF8}, kSdpReadReservedType},
      {"nil with a size", {0x01, 0x00, 0x00}, kSdpReadInvalidSize},
      {"nil with a length field", {0x05, 0x00}, kSdpReadInvalidSize},
      {"boolean of two octets", {0x29, 0x00, 0x01}, kSdpReadInvalidSize},
      {"uuid of one octet", {0x18, 0x01}, kSdpReadInvalidSize},
      {"uuid of eight octets", {0x1B, 0, 0, 0, 0, 0, 0, 0, 0}, kSdpReadInvalidSize},
      {"uuid with a length field", {0x1D, 0x02, 0x11, 0x01}, kSdpReadInvalidSize},
      {"unsigned with a length field", {0x0D, 0x01, 0x00}, kSdpReadInvalidSize},
      {"text of fixed size", {0x21, 'a', 'b'}, kSdpReadInvalidSize},
      {"sequence of fixed size", {0x30, 0x00}, kSdpReadInvalidSize},
      {"url of fixed size", {0x42, 'a', 'b', 'c', 'd'}, kSdpReadInvalidSize},
      {"element runs past its sequence", {0x35, 0x02, 0x09, 0x01, 0x00}, kSdpReadPastSequence},
      {"length field runs past its sequence", {0x35, 0x01, 0x25, 0x00}, kSdpReadPastSequence},
      {"inner sequence longer than the outer", {0x35, 0x03, 0x35, 0x03, 0x08, 0x00, 0x00}, kSdpReadPastSequence},
      {"malformed element deep inside", {0x35, 0x04, 0x3D, 0x02, 0x29, 0x00}, kSdpReadInvalidSize},
      {"reserved type inside an alternative", {0x3D, 0x01, 0x50}, kSdpReadReservedType},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Exactly the octets of the case, so a read past them is seen by the sanitizers.
    std::vector<u8> exact(c.octets);
    // A vector may hold more memory than its size, and a read into that spare part could go
    // unnoticed.
    exact.shrink_to_fit();
    TByteReader reader(exact.data(), exact.size());
    // The check descends into nested lists. In 0x35 0x04 0x3D 0x02 0x29 0x00 the fault sits two
    // levels down, and the boolean's bad size is reported rather than its missing octet.
    EXPECT_EQ(SdpCheckElement(reader), c.result);
  }
}

// `levels` sequences nested inside each other, the innermost holding one uint8.
Octets Nested(int levels) {
  // Every level adds a 2-octet header around the 2-octet uint8: two levels give 0x35 0x04 0x35
  // 0x02 0x08 0x01.
  return Written([levels](TSdpWriter& w) {
    std::vector<TSdpSequenceMark> marks;
    for (int i = 0; i < levels; ++i) marks.push_back(SdpBeginSequence(w));
    SdpWriteUint8(w, 1);
    // Ends run from the innermost mark outward, since each length includes the complete sequences
    // within it.
    for (int i = levels - 1; i >= 0; --i) SdpEndSequence(w, marks[static_cast<std::size_t>(i)]);
  });
}

TEST(SdpDataElementRead, AcceptsNestingUpToTheBoundAndNoDeeper) {
  const Octets atBound = Nested(kSdpMaxNesting);
  TByteReader accepted(atBound.data(), atBound.size());
  EXPECT_EQ(SdpCheckElement(accepted), kSdpReadOk);
  EXPECT_EQ(accepted.Remaining(), 0u);

  // One level more is well formed in every other respect, so the depth alone can cause the
  // rejection.
  const Octets deeper = Nested(kSdpMaxNesting + 1);
  TByteReader rejected(deeper.data(), deeper.size());
  EXPECT_EQ(SdpCheckElement(rejected), kSdpReadTooDeep);

  // Alternatives count toward the same bound.
  Octets mixed = deeper;
  // Octets 0 and 1 are the outermost header, so octet 2 opens the second level. Changing its type
  // from sequence to alternative keeps the size index, and all lengths remain valid.
  mixed[2] = SdpHeaderOctet(kSdpTypeAlternative, kSdpSizeNext8);
  TByteReader mixedReader(mixed.data(), mixed.size());
  EXPECT_EQ(SdpCheckElement(mixedReader), kSdpReadTooDeep);
}

TEST(SdpDataElementRead, ReadsElementsOneAfterAnother) {
  // A uint8 of value 5, then an empty sequence. Reading the first must leave the reader exactly at
  // 0x35.
  const Octets two = {0x08, 0x05, 0x35, 0x00};
  TByteReader reader(two.data(), two.size());
  TSdpElement first{};
  TSdpElement second{};
  ASSERT_EQ(SdpReadElement(reader, &first), kSdpReadOk);
  ASSERT_EQ(SdpReadElement(reader, &second), kSdpReadOk);
  EXPECT_EQ(first.type, kSdpTypeUnsigned);
  EXPECT_EQ(second.type, kSdpTypeSequence);
  EXPECT_EQ(second.dataSize, 0u);
  EXPECT_EQ(reader.Remaining(), 0u);
  TSdpElement none{};
  // A reader with nothing left reports truncation, not a separate end result, so a caller that
  // expects the end has to look at Remaining first.
  EXPECT_EQ(SdpReadElement(reader, &none), kSdpReadTruncated);
}

}  // namespace
