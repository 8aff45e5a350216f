// The octets each value type is stored as: the layout the Win32 layer hands to its callers.
#include "platform/registry/value_codec.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/registry/status_printer.h"

namespace {

using registry::Octets;
using registry::Status;

// Checked in both directions, octets from strings and strings from octets.
struct MultiStringCase {
  std::vector<std::string> strings;
  Octets octets;
};

TEST(RegistryValueCodecTest, MultiStringsAreNulSeparatedWithAFinalNul) {
  // Each string brings its own NUL and one more closes the list. The third case takes 4 + 1 + 4 +
  // 1 + 1 = 11 octets, as its last letter is two octets in UTF-8; an empty list is the closing NUL
  // alone.
  const MultiStringCase cases[] = {
      {{}, {0}},
      {{"a"}, {'a', 0, 0}},
      {{"COM5", "Gr\xC3\xBC"}, {'C', 'O', 'M', '5', 0, 'G', 'r', 0xC3, 0xBC, 0, 0}},
  };
  for (const MultiStringCase& c : cases) {
    Octets octets;
    ASSERT_EQ(registry::EncodeMultiString(c.strings, octets), Status::Success);
    EXPECT_EQ(octets, c.octets);
    EXPECT_EQ(registry::DecodeMultiString(octets), c.strings);
  }
  // Written by another program without the final NUL, the list reads the same.
  EXPECT_EQ(registry::DecodeMultiString(Octets{'a', 0, 'b'}),
            (std::vector<std::string>{"a", "b"}));
}

TEST(RegistryValueCodecTest, StringsAndDwordsHaveTheirLayout) {
  Octets octets;
  ASSERT_EQ(registry::EncodeString("COM6", octets), Status::Success);
  EXPECT_EQ(octets, (Octets{'C', 'O', 'M', '6', 0}));
  EXPECT_EQ(registry::DecodeString(octets), "COM6");
  // Lowest octet first: 0x78 is the low end of 0x12345678.
  EXPECT_EQ(registry::EncodeDword(0x12345678), (Octets{0x78, 0x56, 0x34, 0x12}));
  std::uint32_t number = 0;
  ASSERT_EQ(registry::DecodeDword(Octets{0x78, 0x56, 0x34, 0x12}, number), Status::Success);
  EXPECT_EQ(number, 0x12345678u);
}

TEST(RegistryValueCodecTest, DataThatCannotBeLaidOutIsRefused) {
  // A marker that the three refused encodings must leave as it is.
  Octets octets = {9};
  EXPECT_EQ(registry::EncodeString(std::string("a\0b", 3), octets), Status::InvalidParameter);
  // An empty string would put two NULs in a row, which is how the list ends, so it could not be
  // told from the end.
  EXPECT_EQ(registry::EncodeMultiString({"a", ""}, octets), Status::InvalidParameter);
  EXPECT_EQ(registry::EncodeMultiString({std::string("a\0b", 3)}, octets),
            Status::InvalidParameter);
  EXPECT_EQ(octets, Octets{9});
  std::uint32_t number = 0;
  EXPECT_EQ(registry::DecodeDword(Octets{1, 2, 3}, number), Status::InvalidParameter);
  // A dword is refused when too long as well as when too short, while binary data may have no
  // octets at all.
  EXPECT_EQ(registry::CheckData(registry::ValueType::Dword, Octets{1, 2, 3, 4, 5}),
            Status::InvalidParameter);
  EXPECT_EQ(registry::CheckData(static_cast<registry::ValueType>(2), Octets{}),
            Status::InvalidParameter);
  EXPECT_EQ(registry::CheckData(registry::ValueType::Binary, Octets{}), Status::Success);
}

}  // namespace
