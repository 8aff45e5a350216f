/*
 * Turns strings, string lists and 32-bit numbers into octet buffers and back. The string encoders
 * refuse text that would not decode to itself, while the string decoders take any octets.
 * CheckData looks only at the type and a DWORD's length, so octets that pass it may still lack the
 * NULs the encoders write.
 */
#include "platform/registry/value_codec.h"

namespace registry {

namespace {
constexpr std::size_t kDwordSize = 4;
}

bool IsKnownValueType(std::uint32_t type) {
  // The enum's underlying type is fixed, so casting an unlisted number is well defined; it matches
  // no case and falls through to false.
  switch (static_cast<ValueType>(type)) {
    case ValueType::String:
    case ValueType::Binary:
    case ValueType::Dword:
    case ValueType::MultiString:
      return true;
  }
  return false;
}

Status EncodeString(std::string_view text, Octets& octets) {
  if (text.find('\0') != std::string_view::npos) return Status::InvalidParameter;
  octets.assign(text.begin(), text.end());
  octets.push_back(0);
  return Status::Success;
}

Status EncodeMultiString(const std::vector<std::string>& strings, Octets& octets) {
  // Built aside, so that a refused string midway leaves `octets` as it was.
  Octets laidOut;
  for (const std::string& text : strings) {
    if (text.empty() || text.find('\0') != std::string::npos) return Status::InvalidParameter;
    laidOut.insert(laidOut.end(), text.begin(), text.end());
    laidOut.push_back(0);
  }
  laidOut.push_back(0);
  if (strings.empty()) laidOut.resize(1);
  octets = std::move(laidOut);
  return Status::Success;
}

Octets EncodeDword(std::uint32_t number) {
  Octets octets(kDwordSize);
  for (std::size_t i = 0; i < kDwordSize; ++i) {
    // 0x12345678 becomes 78 56 34 12.
    octets[i] = static_cast<std::uint8_t>(number >> (8 * i));
  }
  return octets;
}

std::string DecodeString(std::span<const std::uint8_t> octets) {
  std::string text(octets.begin(), octets.end());
  // The first NUL ends the text: 41 42 00 43 gives "AB". Without one, all octets are kept.
  const std::size_t end = text.find('\0');
  if (end != std::string::npos) text.resize(end);
  return text;
}

std::vector<std::string> DecodeMultiString(std::span<const std::uint8_t> octets) {
  std::vector<std::string> strings;
  std::string current;
  for (std::uint8_t octet : octets) {
    if (octet != 0) {
      current.push_back(static_cast<char>(octet));
      continue;
    }
    // An empty string is the list's end.
    if (current.empty()) return strings;
    strings.push_back(std::move(current));
    // A moved-from string has unspecified content, so it is emptied before the next one is
    // gathered.
    current.clear();
  }
  // A last string without its NUL still counts: 41 00 42 gives "A" and "B".
  if (!current.empty()) strings.push_back(std::move(current));
  return strings;
}

Status DecodeDword(std::span<const std::uint8_t> octets, std::uint32_t& number) {
  if (octets.size() != kDwordSize) return Status::InvalidParameter;
  number = 0;
  for (std::size_t i = 0; i < kDwordSize; ++i) {
    // Widened before the shift, since an octet would otherwise promote to signed int and reach its
    // sign bit at 24.
    number |= static_cast<std::uint32_t>(octets[i]) << (8 * i);
  }
  return Status::Success;
}

Status CheckData(ValueType type, std::span<const std::uint8_t> octets) {
  if (!IsKnownValueType(static_cast<std::uint32_t>(type))) return Status::InvalidParameter;
  if (type == ValueType::Dword && octets.size() != kDwordSize) return Status::InvalidParameter;
  return Status::Success;
}

}  // namespace registry
