/*
 * Checks the small building blocks: address comparison and copying, byte order, UUID widening, the
 * linked list and stack buffers. Address, UUID and list helpers are called directly on local data.
 * Buffer tests run inside FakeHost's Enter, then read what the host recorded, such as live
 * allocations or reported errors, once Enter has returned.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "stack/core/address_helpers.h"
#include "stack/core/dll_list.h"
#include "stack/core/stack_buffer.h"
#include "stack/core/uuid_helpers.h"
#include "tests/support/fake_host.h"

namespace {

TEST(AddressHelpers, CompareCopyAndValidity) {
  BD_ADDR a = Address({1, 2, 3, 4, 5, 6});
  BD_ADDR b = Address({1, 2, 3, 4, 5, 7});
  EXPECT_EQ(MiBD_ADDRcmp(&a, &a), 0);
  EXPECT_EQ(MiBD_ADDRcmp(&a, &b), -1);
  EXPECT_EQ(MiBD_ADDRcmp(&b, &a), 1);
  // A null on either side, or on both, gives 1, so two null addresses do not compare as equal.
  EXPECT_EQ(MiBD_ADDRcmp(nullptr, &a), 1);
  EXPECT_EQ(MiBD_ADDRcmp(&a, nullptr), 1);
  EXPECT_EQ(MiBD_ADDRcmp(nullptr, nullptr), 1);

  BD_ADDR c{};
  MiBD_ADDRcpy(&c, &a);
  EXPECT_EQ(MiBD_ADDRcmp(&c, &a), 0);
  MiBD_ADDRcpy(&c, nullptr);
  // Copying from null does not keep the old contents: c held a valid address before and is invalid
  // now.
  EXPECT_FALSE(MiIsBD_ADDRvalid(&c));
  MiBD_ADDRcpy(nullptr, &a);  // does nothing
  EXPECT_TRUE(MiIsBD_ADDRvalid(&a));
  MiInvalidateBD_ADDR(&a);
  EXPECT_EQ(MiBD_ADDRcmp(&a, &InvalidBD_ADDR), 0);
}

TEST(ByteOrder, SwapsOctets) {
  EXPECT_EQ(htons(0x1234), 0x3412);
  EXPECT_EQ(htonl(0x12345678u), 0x78563412u);
}

TEST(UuidHelpers, WideningAndComparison) {
  const u8 short16[2] = {0x11, 0x01};
  u8 wide[16];
  UUID16to128(wide, short16);
  const u8 expected16[16] = {0x00, 0x00, 0x11, 0x01, 0x00, 0x00, 0x10, 0x00,
                             0x80, 0x00, 0x00, 0x80, 0x5F, 0x9B, 0x34, 0xFB};
  // The 16-bit value lands in octets 2 and 3, high octet first, which is why {0x11, 0x01} equals
  // 0x1101 below.
  EXPECT_EQ(std::memcmp(wide, expected16, 16), 0);
  EXPECT_TRUE(UUIDsEqual16(wide, 0x1101));
  EXPECT_FALSE(UUIDsEqual16(wide, 0x1102));

  const u8 short32[4] = {0x12, 0x34, 0x56, 0x78};
  UUID32to128(wide, short32);
  EXPECT_TRUE(UUIDsEqual32(wide, 0x12345678u));
  EXPECT_FALSE(UUIDsEqual32(wide, 0x12345679u));
  // The low half does match 0x5678, but the upper half 0x1234 is not zero, so this is no 16-bit
  // UUID.
  EXPECT_FALSE(UUIDsEqual16(wide, 0x5678));
  EXPECT_TRUE(UUIDsEqual128(wide, wide));
}

struct Item : _TDLLElem {
  int value;
};

TEST(DoublyLinkedList, AppendAndRemoveKeepFirstAndLastRight) {
  _TDLLAnchor anchor;
  InitDLLAnchor(&anchor);
  Item a, b, c;
  a.value = 1;
  b.value = 2;
  c.value = 3;
  DLLEnQ(&anchor, &a);
  DLLEnQ(&anchor, &b);
  DLLEnQ(&anchor, &c);
  DLLDQ(&b);  // middle
  EXPECT_EQ(anchor.First(), &a);
  EXPECT_EQ(a.next, &c);
  EXPECT_EQ(c.prev, &a);
  DLLDQ(&c);  // last
  EXPECT_EQ(anchor.last, &a);
  DLLDQ(&a);  // only
  EXPECT_EQ(anchor.First(), nullptr);
  // An empty list has its last pointer on the anchor itself, not null.
  EXPECT_EQ(anchor.last, &anchor);
  EXPECT_EQ(a.next, nullptr);
  EXPECT_EQ(a.prev, nullptr);
}

TEST(StackBuffer, HeaderRoomPrependAndStrip) {
  FakeHost host;
  host.Enter([&] {
    TStackBuffer* b = TlAllocBuf(40, 15, 10);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(b->start, 15);
    EXPECT_EQ(b->length, 10);
    EXPECT_EQ(b->tag, 0);
    u8* data = TlBufData(b);
    // A negative offset opens room in front: start 15 becomes 10 and length 10 becomes 15. The +7
    // below strips again, giving start 17 and length 8.
    TlAdjBufStart(b, -5);
    EXPECT_EQ(TlBufData(b), data - 5);
    EXPECT_EQ(b->length, 15);
    TlAdjBufStart(b, 7);
    EXPECT_EQ(b->start, 17);
    EXPECT_EQ(b->length, 8);
    TlFreeBuf(b);
  });
  EXPECT_EQ(host.LiveAllocations(), 0u);
}

TEST(StackBuffer, OutOfMemoryAndImpossibleSizesReportErrorSeven) {
  FakeHost host;
  host.Start();
  host.stackErrors.clear();
  host.FailAllocation(1);
  host.Enter([&] {
    EXPECT_EQ(TlAllocBuf(20, 6, 4), nullptr);
    EXPECT_EQ(TlAllocBuf(10, 6, 5), nullptr);       // data would run past the allocation
    EXPECT_EQ(TlAllocBuf(0x20000, 6, 0x10000), nullptr);  // length does not fit its field
  });
  EXPECT_EQ(host.stackErrors, (std::vector<int>{7, 7, 7}));
}

TEST(StackBuffer, SecretsAreWipedBeforeTheMemoryGoesBack) {
  struct InspectingHost : FakeHost {
    std::vector<u8> lastFreed;
    void FreeMemory(void* block) override {
      auto* b = static_cast<u8*>(block);
      // The copy must be taken before the base class gets the block back.
      lastFreed.assign(b, b + 30);
      FakeHost::FreeMemory(block);
    }
  } host;
  host.Enter([&] {
    TStackBuffer* b = TlAllocBuf(30, 6, 24);
    std::memset(TlBufData(b), 0x5A, 24);
    b->wipeOnFree = 1;
    // Start is now 26 and length 4, so wiping just the current data would leave the 20 stripped
    // octets behind.
    TlAdjBufStart(b, 20);  // as the writer does while it writes
    TlFreeBuf(b);
  });
  EXPECT_EQ(host.lastFreed, std::vector<u8>(30, 0));
}

}  // namespace
