// Reading the driver's registry values. Binary numbers are read by their length only (the
// registry type is not checked) and stored least significant octet first; a value of another
// length is a failure, and the output is written only on success.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/nt/nt_status.h"
#include "platform/registry/key_path.h"

namespace registry {
class Store;
}

namespace driver {

// A value of the wrong form for what the driver reads.
inline constexpr nt::NTSTATUS STATUS_ILL_FORMED_SERVICE_ENTRY = static_cast<nt::NTSTATUS>(0xC0000160u);

// Exactly 1, 2 or 4 octets; another length gives STATUS_UNSUCCESSFUL, a missing value or key
// the store's status.
nt::NTSTATUS RegistryReadU8(registry::Store& store, const registry::KeyPath& key, std::string_view name, std::uint8_t& out);
nt::NTSTATUS RegistryReadU16(registry::Store& store, const registry::KeyPath& key, std::string_view name, std::uint16_t& out);
nt::NTSTATUS RegistryReadU32(registry::Store& store, const registry::KeyPath& key, std::string_view name, std::uint32_t& out);
// A value's octets, whatever their length and type; none when missing.
std::optional<std::vector<std::uint8_t>> RegistryReadBytes(registry::Store& store, const registry::KeyPath& key,
                                                           std::string_view name);
// A string value; none when missing or not a string.
std::optional<std::string> RegistryReadString(registry::Store& store, const registry::KeyPath& key, std::string_view name);

}  // namespace driver
