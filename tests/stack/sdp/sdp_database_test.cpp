// The local record database: handles and counters, the attribute order, how values are stored
// and written back out, UUID matching through nested sequences, and the element readers at the
// bounds of their data. Every test runs in a started stack, whose tear-down checks that the
// database gave all its memory back.
#include <cstring>
#include <vector>

#include <gtest/gtest.h>

#include "stack/core/uuid_helpers.h"
#include "stack/sdp/sdp.h"
#include "stack/sdp/sdp_data_element.h"
#include "stack/sdp/sdp_database.h"
#include "stack/sdp/sdp_element_readers.h"
#include "stack/sdp/sdp_matching.h"
#include "stack/stack_instance.h"
#include "tests/support/started_stack.h"

namespace {

using Octets = std::vector<u8>;

constexpr u16 kAttrServiceName = 0x0100;
constexpr u16 kAttrProfileDescriptorList = 0x0009;

// The two octets are laid out high octet first, as a UUID stands inside an element: 0x1101 becomes
// 11 01 before it is widened.
void Uuid16Widened(u16 value, u8 out[16]) {
  const u8 shortForm[2] = {static_cast<u8>(value >> 8), static_cast<u8>(value)};
  UUID16to128(out, shortForm);
}

// The helpers do their reading inside InStack and hand back numbers or copies, so a test compares
// results without holding a pointer into a record that a later call may delete.
class SdpDatabaseTest : public StartedStackTest {
 protected:
  u32 DatabaseState() {
    return InStack([] { return FindValue(Sdp().RootSR, kSdpAttrServiceDatabaseState); });
  }
  u32 RecordState(u32 handle) {
    // The handle must belong to a living record: the looked-up pointer goes on to FindValue, which
    // follows it without a null check.
    return InStack([&] { return FindValue(SRHandle2SR(handle), kSdpAttrServiceRecordState); });
  }
  u32 RecordCount() {
    return InStack([] { return Sdp().TotalSRCount; });
  }
  // The IDs of the record's attributes in list order, with their values.
  std::vector<std::pair<u16, u32>> Attributes(u32 handle) {
    return InStack([&] {
      std::vector<std::pair<u16, u32>> seen;
      // The list is followed as it is linked, without sorting, so a comparison with the result
      // also checks the order in which attributes were inserted.
      for (const TTAttribute* a = SRHandle2SR(handle)->attributes; a != nullptr; a = a->nextAttribute) {
        seen.emplace_back(a->id, a->value);
      }
      return seen;
    });
  }
  bool Add(u32 handle, u16 id, const Octets& element) {
    return InStack([&] { return SdAddAttribute(handle, id, element.data(), static_cast<u32>(element.size())); });
  }
  // The attribute as AddToAttributeList writes it, with plenty of room.
  Octets WrittenOut(u32 handle, u16 id) {
    return InStack([&] {
      Octets out(512);
      u32 written = 0;
      // The walk ends at the first attribute with this ID, so of several duplicates the one
      // nearest the head is written. Without a match nothing is written and the result is empty.
      for (const TTAttribute* a = SRHandle2SR(handle)->attributes; a != nullptr; a = a->nextAttribute) {
        if (a->id != id) continue;
        EXPECT_TRUE(AddToAttributeList(out.data(), a, static_cast<u32>(out.size()), &written));
        break;
      }
      out.resize(written);
      return out;
    });
  }

 private:
  // Gives the value of the first attribute with this ID. A missing one is recorded as a failure
  // that doesn't stop the test, and 0 is returned, so a later comparison with 0 can still pass
  // beside it.
  static u32 FindValue(const TTSR* record, u16 id) {
    for (const TTAttribute* a = record->attributes; a != nullptr; a = a->nextAttribute) {
      if (a->id == id) return a->value;
    }
    ADD_FAILURE() << "no attribute " << id;
    return 0;
  }
};

TEST_F(SdpDatabaseTest, HandlesAreGivenOutInOrderAndNeverReused) {
  // The root record counts too, so a database without any added record stands at 1.
  EXPECT_EQ(RecordCount(), 1u);
  const u32 first = InStack([] { return SdAddSR(); });
  const u32 second = InStack([] { return SdAddSR(); });
  EXPECT_EQ(first, 0x10000u);
  EXPECT_EQ(second, 0x10001u);
  EXPECT_EQ(RecordCount(), 3u);
  EXPECT_TRUE(InStack([&] { return SdDeleteSR(first); }));
  EXPECT_EQ(RecordCount(), 2u);
  EXPECT_EQ(InStack([&] { return SRHandle2SR(first); }), nullptr);
  // The deleted record leaves 0x10000 free, yet the next handle is 0x10002: a client that
  // remembers an old handle can't reach a different record with it.
  EXPECT_EQ(InStack([] { return SdAddSR(); }), 0x10002u);
  // A new record starts with its handle and a record state of 0, and is invisible.
  EXPECT_EQ(Attributes(second), (std::vector<std::pair<u16, u32>>{{0x0000, second}, {0x0002, 0}}));
  EXPECT_EQ(InStack([&] { return SRHandle2SR(second)->valid; }), 0);
}

TEST_F(SdpDatabaseTest, NoRecordOnceTheHandlesAreSpent) {
  // Moving the counter forward leaves exactly one handle to give out, which spares the test some
  // four billion additions.
  InStack([] { Sdp().NextValidSRHandle = 0xFFFFFFFE; });
  EXPECT_EQ(InStack([] { return SdAddSR(); }), 0xFFFFFFFEu);
  // The next handle would be the failure value itself, and after it the count would wrap.
  EXPECT_EQ(InStack([] { return SdAddSR(); }), kSdpNoHandle);
  // The root record and the one that got the last handle; the refused addition has counted
  // nothing.
  EXPECT_EQ(RecordCount(), 2u);
}

TEST_F(SdpDatabaseTest, DeleteRefusesTheReservedRangeAndUnknownHandles) {
  const u32 handle = InStack([] { return SdAddSR(); });
  const u32 stateBefore = DatabaseState();
  // In turn: the root record's handle, the last value below the first handle given out (0x10000),
  // a handle not given out yet, and the largest 32-bit value.
  for (u32 refused : {0u, 0xFFFFu, handle + 1, 0xFFFFFFFFu}) {
    EXPECT_FALSE(InStack([&] { return SdDeleteSR(refused); })) << refused;
  }
  EXPECT_EQ(DatabaseState(), stateBefore);
  EXPECT_EQ(RecordCount(), 2u);
  EXPECT_NE(InStack([] { return SRHandle2SR(0); }), nullptr);
}

TEST_F(SdpDatabaseTest, StateCountersFollowEveryChange) {
  EXPECT_EQ(DatabaseState(), 0u);
  const u32 handle = InStack([] { return SdAddSR(); });
  EXPECT_EQ(DatabaseState(), 1u);
  // A new record has state 0, and each of the two additions raises it by one, hence the 2 below.
  EXPECT_TRUE(InStack([&] { return SdAddAttributeINT(handle, 0x0001, kSdpUUID16, 0x1101); }));
  EXPECT_TRUE(Add(handle, kAttrServiceName, {0x25, 0x03, 'C', 'O', 'M'}));
  EXPECT_EQ(RecordState(handle), 2u);
  EXPECT_EQ(DatabaseState(), 1u) << "attributes count in the record, not the database";

  EXPECT_TRUE(InStack([&] { return SdSetValid(handle); }));
  EXPECT_EQ(DatabaseState(), 2u);
  EXPECT_TRUE(InStack([&] { return SdSetValid(handle); }));
  EXPECT_EQ(DatabaseState(), 2u) << "already visible";
  // Only a real change of visibility counts: the first call takes the database state from 2 to 3,
  // the second finds the record already invisible and leaves it there.
  EXPECT_TRUE(InStack([&] { return SdSetInvalid(handle); }));
  EXPECT_TRUE(InStack([&] { return SdSetInvalid(handle); }));
  EXPECT_EQ(DatabaseState(), 3u);
  EXPECT_TRUE(InStack([&] { return SdDeleteSR(handle); }));
  EXPECT_EQ(DatabaseState(), 4u);
  // The handle is dead after the deletion, so the call fails and the counter keeps the 4 that the
  // deletion left.
  EXPECT_FALSE(InStack([&] { return SdSetValid(handle); }));
  EXPECT_EQ(DatabaseState(), 4u);
}

TEST_F(SdpDatabaseTest, AttributesStaySortedAndALaterDuplicateComesFirst) {
  const u32 handle = InStack([] { return SdAddSR(); });
  // The IDs go in as 0x0300, 0x0100, 0x0001, 0x0100, so the insertions cover the end, the middle
  // and a duplicate. The duplicate with value 2 has to land before the older 1. The four additions
  // also show up as the value 4 of the record state at 0x0002.
  EXPECT_TRUE(InStack([&] { return SdAddAttributeINT(handle, 0x0300, kSdpUint8, 3); }));
  EXPECT_TRUE(InStack([&] { return SdAddAttributeINT(handle, kAttrServiceName, kSdpUint16, 1); }));
  EXPECT_TRUE(InStack([&] { return SdAddAttributeINT(handle, 0x0001, kSdpUint32, 7); }));
  EXPECT_TRUE(InStack([&] { return SdAddAttributeINT(handle, kAttrServiceName, kSdpUint16, 2); }));
  EXPECT_EQ(Attributes(handle), (std::vector<std::pair<u16, u32>>{
                                    {0x0000, handle}, {0x0001, 7}, {0x0002, 4}, {0x0100, 2}, {0x0100, 1}, {0x0300, 3}}));
}

// Each kind of element goes in and comes back out as an ID/value pair, octet for octet.
TEST_F(SdpDatabaseTest, StoredValuesAreWrittenBackAsTheyCame) {
  const u32 handle = InStack([] { return SdAddSR(); });
  // The first octet of an element holds the type in its upper five bits and the size code in the
  // lower three: 0x25 is type 4, text, with a 1-octet length. The text16 and text32 cases would
  // fit that short form as well, so they show that the length form is kept as it came.
  const struct {
    const char* name;
    Octets element;
  } cases[] = {
      {"nil", {0x00}},
      {"boolean", {0x28, 0x01}},
      {"uint8", {0x08, 0xAB}},
      {"uint16", {0x09, 0x12, 0x34}},
      {"uint32", {0x0A, 0x12, 0x34, 0x56, 0x78}},
      {"uint64", {0x0B, 1, 2, 3, 4, 5, 6, 7, 8}},
      {"uuid16", {0x19, 0x11, 0x01}},
      {"uuid32", {0x1A, 0x00, 0x00, 0x11, 0x01}},
      {"uuid128", {0x1C, 0, 0, 0x11, 0x01, 0, 0, 0x10, 0, 0x80, 0, 0, 0x80, 0x5F, 0x9B, 0x34, 0xFB}},
      {"text8", {0x25, 0x02, 'h', 'i'}},
      {"text16", {0x26, 0x00, 0x01, 'x'}},
      {"text32", {0x27, 0x00, 0x00, 0x00, 0x01, 'y'}},
      {"sequence", {0x35, 0x06, 0x35, 0x04, 0x09, 0x01, 0x00, 0x00}},
  };
  u16 id = 0x0400;
  for (const auto& c : cases) {
    // Each case gets an ID of its own, from 0x0401 on, because WrittenOut returns just one
    // attribute per ID and every case shares the same record.
    ++id;
    ASSERT_TRUE(Add(handle, id, c.element)) << c.name;
    // The ID is itself a uint16 element, header 0x09 and then high octet first. The boolean,
    // second in the table, is therefore expected as 09 04 02 28 01.
    EXPECT_EQ(WrittenOut(handle, id), Joined({0x09, static_cast<u8>(id >> 8), static_cast<u8>(id)}, c.element))
        << c.name;
  }
}

TEST_F(SdpDatabaseTest, RefusesElementsThatAreMalformedOrRunPastTheCallersOctets) {
  const u32 handle = InStack([] { return SdAddSR(); });
  Octets tooDeep;
  // Builds from the inside out: the first pass gives 35 00, the second 35 02 35 00, and after nine
  // passes there are 18 octets with an outer length of 16. All lengths are right, so only the
  // depth can cause the refusal. The nine is a literal and doesn't follow kSdpMaxNesting.
  for (int level = 9; level >= 1; --level) tooDeep = Joined({0x35, static_cast<u8>(tooDeep.size())}, tooDeep);
  // In the sequence case the caller's five octets do hold the whole uint16, but the sequence
  // claims only two octets of content while the uint16 needs three. An element is thus checked
  // against its enclosing sequence, not just against the end of the data.
  const struct {
    const char* name;
    Octets element;
  } cases[] = {
      {"empty", {}},
      {"text longer than the octets", {0x25, 0x05, 'a', 'b'}},
      {"uint32 cut short", {0x0A, 0x00, 0x01}},
      {"element runs past its sequence", {0x35, 0x02, 0x09, 0x01, 0x00}},
      {"reserved type", {0xF8, 0x00}},
      {"nested deeper than the bound", tooDeep},
  };
  const u32 stateBefore = RecordState(handle);
  for (const auto& c : cases) EXPECT_FALSE(Add(handle, 0x0100, c.element)) << c.name;
  EXPECT_FALSE(Add(0x20000, 0x0100, {0x08, 0x01})) << "no such record";
  // The handle attribute is the database's own.
  EXPECT_FALSE(Add(handle, 0x0000, {0x0A, 0, 0, 0, 1}));
  // The handle attribute is closed to both ways of adding, the raw element above and the integer
  // call here.
  EXPECT_FALSE(InStack([&] { return SdAddAttributeINT(handle, 0x0000, kSdpUint32, 1); }));
  EXPECT_FALSE(InStack([&] { return SdAddAttributeINT(handle, 0x0100, kSdpText8, 1); })) << "not an integer type";
  EXPECT_FALSE(InStack([&] { return SdAddAttributeINT(handle, 0x0100, kSdpUint8, 0x100); })) << "wider than uint8";
  // One more than 16 bits can hold; storing it cut down would turn it into UUID 0x0000.
  EXPECT_FALSE(InStack([&] { return SdAddAttributeINT(handle, 0x0100, kSdpUUID16, 0x10000); }));
  // A refused addition must neither raise the state nor leave an attribute behind: only the handle
  // and the record state from the record's creation remain.
  EXPECT_EQ(RecordState(handle), stateBefore);
  EXPECT_EQ(Attributes(handle).size(), 2u);
}

TEST_F(SdpDatabaseTest, AttributeListWriterNeedsMoreRoomThanItWrites) {
  const u32 handle = InStack([] { return SdAddSR(); });
  ASSERT_TRUE(Add(handle, kAttrServiceName, {0x25, 0x03, 'C', 'O', 'M'}));  // written: 3 + 5
  InStack([&] {
    // Relies on the sorted list: the handle 0x0000 comes first, then the record state 0x0002, then
    // the name 0x0100.
    const TTAttribute* state = SRHandle2SR(handle)->attributes->nextAttribute;  // written: 3 + 1 + 4
    const TTAttribute* name = state->nextAttribute;
    // The buffer is larger than the room passed below, so a refusal can come only from the room
    // argument.
    u8 out[16] = {};
    u32 written = 0;
    // Both pairs take 8 octets. The writer wants strictly more room than that, so 8 is refused and
    // 9 accepted, with one octet left over.
    EXPECT_FALSE(AddToAttributeList(out, state, 8, &written)) << "room of 8 or less never suffices";
    EXPECT_TRUE(AddToAttributeList(out, state, 9, &written));
    EXPECT_EQ(written, 8u);
    EXPECT_FALSE(AddToAttributeList(out, name, 8, &written));
    EXPECT_TRUE(AddToAttributeList(out, name, 9, &written));
    EXPECT_EQ(written, 8u);
  });
}

TEST_F(SdpDatabaseTest, MatchesAUuidInsideANestedSequence) {
  const u32 handle = InStack([] { return SdAddSR(); });
  // BluetoothProfileDescriptorList: ((serial port 0x1101, version 1.0)); the only 0x1101.
  ASSERT_TRUE(Add(handle, kAttrProfileDescriptorList, {0x35, 0x08, 0x35, 0x06, 0x19, 0x11, 0x01, 0x09, 0x01, 0x00}));
  // The second UUID sits in another attribute and in 32-bit form, so a pattern of two must be
  // gathered from the whole record.
  ASSERT_TRUE(InStack([&] { return SdAddAttributeINT(handle, 0x0001, kSdpUUID32, 0x00001103); }));
  // The count passed to UUIDListInSR says how many rows are used, from the first on. Counts 1 and
  // 2 cover UUIDs the record has; count 3 adds 0x1102, which it lacks.
  u8 pattern[3][16];
  Uuid16Widened(0x1101, pattern[0]);
  Uuid16Widened(0x1103, pattern[1]);
  Uuid16Widened(0x1102, pattern[2]);
  InStack([&] {
    const TTSR* record = SRHandle2SR(handle);
    u32 found = 0;
    EXPECT_TRUE(UUIDListInSR(1, pattern, record, &found));
    EXPECT_EQ(found, handle);
    EXPECT_TRUE(UUIDListInSR(2, pattern, record, &found)) << "the 32-bit UUID compares widened";
    EXPECT_FALSE(UUIDListInSR(3, pattern, record, &found)) << "every UUID of the pattern must be there";
    EXPECT_FALSE(UUIDListInSR(0, pattern, record, &found)) << "an empty pattern matches nothing";
    EXPECT_FALSE(UUIDListInSR(1, pattern, Sdp().RootSR, &found));
  });
}

// UUIDinData works on plain octets and a length, so no started stack is needed here.
TEST(SdpUuidInData, StopsAtTheBoundsOfMalformedData) {
  u8 serialPort[16];
  Uuid16Widened(0x1101, serialPort);
  // The UUID comes only after a sequence that claims more than the data holds.
  const Octets cut = {0x35, 0x09, 0x19, 0x11, 0x01};
  EXPECT_FALSE(UUIDinData(cut.data(), static_cast<u32>(cut.size()), serialPort));
  // Skipping the two header octets leaves a bare UUID element of exactly three octets, which
  // matches. The refusal above is therefore due to the sequence that claims nine octets with three
  // left.
  EXPECT_TRUE(UUIDinData(cut.data() + 2, 3, serialPort));
  EXPECT_FALSE(UUIDinData(cut.data() + 2, 2, serialPort)) << "the UUID is cut by the length";
  Octets deep = {0x19, 0x11, 0x01};
  // Each pass adds a two-octet header, giving 3 + 2 * kSdpMaxNesting octets in all. The 1-octet
  // length form limits this construction to contents of at most 255 octets.
  for (int level = 0; level < kSdpMaxNesting; ++level) deep = Joined({0x35, static_cast<u8>(deep.size())}, deep);
  EXPECT_TRUE(UUIDinData(deep.data(), static_cast<u32>(deep.size()), serialPort));
  deep = Joined({0x35, static_cast<u8>(deep.size())}, deep);
  EXPECT_FALSE(UUIDinData(deep.data(), static_cast<u32>(deep.size()), serialPort)) << "deeper than the bound";
}

// ---- the element readers ----

TEST(SdpElementReaders, ReadDESAtItsBounds) {
  const u8 data[] = {0x35, 0x05, 0x09, 0x01, 0x00, 0x19, 0x11};
  u32 length = 0;
  // ReadDES has three results: the first content octet for a sequence that fits, the unchanged
  // pointer for another type, and the end for a sequence that runs over. Here the header leaves
  // one octet before the end, while five are claimed.
  EXPECT_EQ(ReadDES(data, &length, data + 3), data + 3) << "five octets claimed, one held";
  EXPECT_EQ(ReadDES(data, &length, data + 7), data + 2);
  EXPECT_EQ(length, 5u);
  EXPECT_EQ(ReadDES(data + 2, &length, data + 7), data + 2) << "not a sequence";
  // Nothing may be read at the end itself, not even a header octet: here it is past the block.
  const std::vector<u8> block{0x35};
  const u8* blockEnd = block.data() + block.size();
  EXPECT_EQ(ReadDES(blockEnd, &length, blockEnd), blockEnd);
  EXPECT_EQ(ReadUINT(blockEnd, &length, blockEnd), blockEnd + 1);
  // The 32-bit length claims 0xFFFFFFFF octets with one left. Where pointers have 32 bits, adding
  // such a length would wrap round, so it has to be compared with the octets remaining.
  const u8 huge[] = {0x37, 0xFF, 0xFF, 0xFF, 0xFF, 0x00};
  EXPECT_EQ(ReadDES(huge, &length, huge + sizeof huge), huge + sizeof huge);
  EXPECT_EQ(ReadDES(data, &length, nullptr), data + 2) << "own data, no bound";
}

// An element that exactly fills its data is read up to the end, so the end itself can't signal a
// cut element; that is why these readers answer end + 1. A wrong type gives back the pointer
// unchanged.
TEST(SdpElementReaders, ValueReadersGiveOnePastTheEndForCutElements) {
  const u8 uuid16[] = {0x19, 0x11, 0x01};
  const u8 uuid32[] = {0x1A, 0x00, 0x00, 0x11, 0x01};
  const u8 uint16[] = {0x09, 0x12, 0x34};
  const u8 uint8[] = {0x08, 0x7F};
  u8 uuid[16];
  u8 expected[16];
  Uuid16Widened(0x1101, expected);
  EXPECT_EQ(ReadUUID(uuid16, uuid, uuid16 + 3), uuid16 + 3);
  EXPECT_EQ(std::memcmp(uuid, expected, 16), 0);
  // Cleared so that the next comparison can't pass on the octets left by the 16-bit read.
  std::memset(uuid, 0, 16);
  EXPECT_EQ(ReadUUID(uuid32, uuid, uuid32 + 5), uuid32 + 5);
  EXPECT_EQ(std::memcmp(uuid, expected, 16), 0);
  EXPECT_EQ(ReadUUID(uuid16, uuid, uuid16 + 2), uuid16 + 3) << "cut: end + 1";
  EXPECT_EQ(ReadUUID(uint16, uuid, uint16 + 3), uint16) << "not a UUID";

  u32 value = 0;
  EXPECT_EQ(ReadUINT(uint16, &value, uint16 + 3), uint16 + 3);
  EXPECT_EQ(value, 0x1234u);
  EXPECT_EQ(ReadUINT(uint8, &value, nullptr), uint8 + 2);
  EXPECT_EQ(value, 0x7Fu);
  // The pointer equals the one from the successful read above, but the end is now one octet
  // earlier. A caller can tell the two apart only by comparing the result with the end it passed
  // in.
  EXPECT_EQ(ReadUINT(uint16, &value, uint16 + 2), uint16 + 3);
  EXPECT_EQ(ReadUINT(uuid16, &value, uuid16 + 3), uuid16);
}

// ReadString allocates and frees its output, unlike the readers above that fill the caller's
// variables, so it is tested in a started stack.
class SdpReadStringTest : public StartedStackTest {};

TEST_F(SdpReadStringTest, CopiesTheTextAndFreesWhatTheOutputHeld) {
  const u8 text[] = {0x25, 0x03, 'C', 'O', 'M', 0x26, 0x00, 0x09, 'x'};
  InStack([&] {
    // Must start as null, since ReadString frees whatever the output already holds.
    char* out = nullptr;
    EXPECT_EQ(ReadString(text, &out, text + sizeof text), text + 5);
    ASSERT_NE(out, nullptr);
    EXPECT_STREQ(out, "COM");
    EXPECT_EQ(ReadString(text + 5, &out, text + sizeof text), text + sizeof text + 1) << "nine octets claimed";
    EXPECT_EQ(out, nullptr) << "the earlier string was freed";
    // Reads the text once more so that the wrong-type call below has a string to free as well.
    EXPECT_EQ(ReadString(text, &out, text + sizeof text), text + 5);
    // This position holds the length octet 0x03, whose upper five bits are 0 and so don't name a
    // text.
    EXPECT_EQ(ReadString(text + 1, &out, text + sizeof text), text + 1) << "not a text";
    EXPECT_EQ(out, nullptr);
  });
}

TEST(SdpElementReaders, SkipperAndLengthCheck) {
  // Two elements: a sequence of 2 + 3 octets, then a text whose 32-bit length claims 0xFFFFFFF0
  // octets with a single one left.
  const u8 data[] = {0x35, 0x03, 0x09, 0x01, 0x00, 0x27, 0xFF, 0xFF, 0xFF, 0xF0, 0x00};
  const u8* end = data + sizeof data;
  EXPECT_EQ(SkipValueEx(data, end), data + 5);
  EXPECT_EQ(SkipValueEx(data + 5, end), nullptr) << "a 32-bit length far past the end";
  // The same element makes SkipValueEx return null, while SkipValue stops at the end, so its
  // result alone doesn't reveal that the element was cut.
  EXPECT_EQ(SkipValue(data + 5, end), end);
  EXPECT_EQ(SkipValueEx(data, data + 4), nullptr);
  EXPECT_EQ(SkipValueEx(end, end), nullptr);
  EXPECT_FALSE(DataTooLong(data, end));
  EXPECT_TRUE(DataTooLong(data + 5, end));
  EXPECT_FALSE(DataTooLong(data + 5, nullptr)) << "no end given: nothing to check against";
}

TEST_F(SdpDatabaseTest, AddingARecordWithoutMemoryLeavesTheDatabaseAsItWas) {
  // Every pass makes SdAddSR fail at a different point, so that a partly built record is given up
  // at several stages.
  for (int failing = 1; failing <= 3; ++failing) {
    host.FailAllocation(failing);
    EXPECT_EQ(InStack([] { return SdAddSR(); }), kSdpNoHandle) << failing;
  }
  host.FailAllocation(0);
  EXPECT_EQ(RecordCount(), 1u);
  EXPECT_EQ(DatabaseState(), 0u);
  // The first handle is still unused: the failed additions have taken none from the sequence.
  EXPECT_EQ(InStack([] { return SdAddSR(); }), 0x10000u);
}

}  // namespace
