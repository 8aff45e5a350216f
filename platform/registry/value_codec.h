// The value types the store keeps, with their Windows type numbers, and how each is laid out
// as octets in the store. The layout is what a narrow-character registry call hands back, so
// the Win32 layer can pass stored octets through unchanged:
//   REG_SZ        the string's UTF-8 octets followed by one NUL
//   REG_MULTI_SZ  each string's UTF-8 octets followed by a NUL, then one more NUL; the empty
//                 list is a single NUL. A string of the list may not be empty, since an empty
//                 string would read as the end of the list.
//   REG_DWORD     four octets, least significant first
//   REG_BINARY    the octets as given
// A string holding a NUL cannot be laid out and is refused (Status::InvalidParameter).
// Decoding is lenient about a missing final NUL, since SetValue accepts any octets for a type.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/registry/registry_status.h"

namespace registry {

using Octets = std::vector<std::uint8_t>;

enum class ValueType : std::uint32_t {
  String = 1,       // REG_SZ
  Binary = 3,       // REG_BINARY
  Dword = 4,        // REG_DWORD
  MultiString = 7,  // REG_MULTI_SZ
};

// True for the four types above.
bool IsKnownValueType(std::uint32_t type);

Status EncodeString(std::string_view text, Octets& octets);
Status EncodeMultiString(const std::vector<std::string>& strings, Octets& octets);
Octets EncodeDword(std::uint32_t number);

std::string DecodeString(std::span<const std::uint8_t> octets);
std::vector<std::string> DecodeMultiString(std::span<const std::uint8_t> octets);
// InvalidParameter unless `octets` are exactly four.
Status DecodeDword(std::span<const std::uint8_t> octets, std::uint32_t& number);

// Whether `octets` are acceptable data for `type`: a DWORD must be four octets; the others take
// any octets.
Status CheckData(ValueType type, std::span<const std::uint8_t> octets);

}  // namespace registry
