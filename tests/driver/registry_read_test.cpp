// Reading binary numbers from the store: exact length, least significant octet first, the output
// left alone on any failure, and the store's status passed on for a missing value or key.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "driver/registry_read.h"
#include "platform/nt/registry_nt_status.h"
#include "tests/registry/temp_store.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

// Selects which of the three readers Read calls, so the tests can run all of them from one table
// or loop.
enum class Width { U8, U16, U32 };

// Reads with the reader of `width` into a number that starts as `sentinel`.
nt::NTSTATUS Read(registry::Store& store, const registry::KeyPath& key, const std::string& name, Width width,
                  std::uint32_t sentinel, std::uint32_t& out) {
  // Remains the result only if `width` matches no case, and then `out` is not written either.
  nt::NTSTATUS status = nt::STATUS_UNSUCCESSFUL;
  switch (width) {
    case Width::U8: {
      // The reader gets a local of its exact type, seeded with the sentinel. That local is copied
      // to `out` whatever the status, so a failing reader that wrote nothing yields the sentinel,
      // and one that wrote part of a value yields some other number.
      std::uint8_t number = static_cast<std::uint8_t>(sentinel);
      status = driver::RegistryReadU8(store, key, name, number);
      out = number;
      break;
    }
    case Width::U16: {
      std::uint16_t number = static_cast<std::uint16_t>(sentinel);
      status = driver::RegistryReadU16(store, key, name, number);
      out = number;
      break;
    }
    case Width::U32: {
      std::uint32_t number = sentinel;
      status = driver::RegistryReadU32(store, key, name, number);
      out = number;
      break;
    }
  }
  return status;
}

struct ReadCase {
  Width width;
  Bytes stored;
  nt::NTSTATUS status;
  std::uint32_t number;  // read, or the sentinel kept
};

// Nonzero, so a kept sentinel can't be mistaken for the 0 each `number` starts from, nor for the 0
// or 1 that the failing rows' octets would give.
constexpr std::uint32_t kSentinel = 0x5A;  // fits every width

class RegistryReadTest : public registry_test::TempStoreTest {
 protected:
  void SetUp() override {
    // Runs before CreateKey because `store_` belongs to the base fixture.
    TempStoreTest::SetUp();
    ASSERT_EQ(store_->CreateKey(key_), registry::Status::Success);
  }
  registry::KeyPath key_ = Machine("System\\CurrentControlSet\\Services\\Quenby\\Devices\\COMM\\0");
};

TEST_F(RegistryReadTest, ReadsExactlyItsLengthLeastSignificantOctetFirst) {
  // {0x34, 0x12} reads as 0x34 + 0x12 * 256 = 0x1234, and the row ending in 0x80 shows that the
  // top bit survives. The failing rows are empty, short or long; {0x01, 0x00} fails as U8 even
  // though its value, 1, would fit.
  const ReadCase cases[] = {
      {Width::U8, {0xAB}, nt::STATUS_SUCCESS, 0xAB},
      {Width::U16, {0x34, 0x12}, nt::STATUS_SUCCESS, 0x1234},
      {Width::U32, {0x78, 0x56, 0x34, 0x12}, nt::STATUS_SUCCESS, 0x12345678},
      {Width::U32, {0x00, 0x00, 0x00, 0x80}, nt::STATUS_SUCCESS, 0x80000000},
      {Width::U8, {}, nt::STATUS_UNSUCCESSFUL, kSentinel},
      {Width::U8, {0x01, 0x00}, nt::STATUS_UNSUCCESSFUL, kSentinel},
      {Width::U16, {0x01}, nt::STATUS_UNSUCCESSFUL, kSentinel},
      {Width::U16, {0x01, 0x00, 0x00}, nt::STATUS_UNSUCCESSFUL, kSentinel},
      {Width::U32, {0x01, 0x00, 0x00}, nt::STATUS_UNSUCCESSFUL, kSentinel},
      {Width::U32, {0x01, 0x00, 0x00, 0x00, 0x00}, nt::STATUS_UNSUCCESSFUL, kSentinel},
  };
  int index = 0;
  for (const ReadCase& c : cases) {
    SCOPED_TRACE(index++);
    // Each row overwrites the same value, so a read sees the length of its own row only.
    ASSERT_EQ(store_->SetBinary(key_, "Value", c.stored), registry::Status::Success);
    std::uint32_t number = 0;
    EXPECT_EQ(Read(*store_, key_, "Value", c.width, kSentinel, number), c.status);
    EXPECT_EQ(number, c.number);
  }
}

TEST_F(RegistryReadTest, TheTypeIsNotChecked) {
  // Stored as a dword, not binary, yet the 32-bit reader accepts it because its four octets are
  // the length it wants. The 16-bit reader refuses the same value for its length.
  ASSERT_EQ(store_->SetDword(key_, "Number", 0x01020304), registry::Status::Success);
  std::uint32_t number = 0;
  EXPECT_EQ(driver::RegistryReadU32(*store_, key_, "Number", number), nt::STATUS_SUCCESS);
  EXPECT_EQ(number, 0x01020304u);
  std::uint16_t tooNarrow = kSentinel;
  EXPECT_EQ(driver::RegistryReadU16(*store_, key_, "Number", tooNarrow), nt::STATUS_UNSUCCESSFUL);
  EXPECT_EQ(tooNarrow, kSentinel);
}

TEST_F(RegistryReadTest, AMissingValueOrKeyPassesTheStoresStatus) {
  registry::KeyPath missingKey = key_;
  // Swapping the last name makes a sibling of `key_` that SetUp never created, so here the key
  // itself is missing and not just a value in it.
  missingKey.names.pop_back();
  missingKey.names.push_back(std::string(1, '1'));
  for (const Width width : {Width::U8, Width::U16, Width::U32}) {
    std::uint32_t number = 0;
    EXPECT_EQ(Read(*store_, key_, "Absent", width, kSentinel, number), nt::STATUS_OBJECT_NAME_NOT_FOUND);
    EXPECT_EQ(number, kSentinel);
    EXPECT_EQ(Read(*store_, missingKey, "SCN", width, kSentinel, number), nt::STATUS_OBJECT_NAME_NOT_FOUND);
    EXPECT_EQ(number, kSentinel);
  }
}

}  // namespace
