/*
 * Reads single values from the registry store and turns them into numbers, octets or text. The
 * number readers share one template that checks the length and assembles the octets, and they
 * report failure as an NTSTATUS. The octet and text readers drop the store's status and return an
 * empty optional instead.
 */
#include "driver/registry_read.h"

#include "platform/nt/registry_nt_status.h"
#include "platform/registry/store.h"

namespace driver {

namespace {

// T is deduced from the caller's output, so its size sets both the length demanded and the number
// of octets joined.
template <class T>
nt::NTSTATUS ReadLittleEndian(registry::Store& store, const registry::KeyPath& key, std::string_view name, T& out) {
  registry::Value value;
  const registry::Status status = store.GetValue(key, name, value);
  if (status != registry::Status::Success) return nt::StatusFromRegistry(status);
  if (value.data.size() != sizeof(T)) return nt::STATUS_UNSUCCESSFUL;
  T number = 0;
  // Goes from the last octet to the first: for a 16-bit value stored as 34 12, number becomes 0x12
  // and then 0x1234.
  for (std::size_t i = sizeof(T); i-- > 0;) number = static_cast<T>((number << 8) | value.data[i]);
  out = number;
  return nt::STATUS_SUCCESS;
}

}  // namespace

nt::NTSTATUS RegistryReadU8(registry::Store& store, const registry::KeyPath& key, std::string_view name, std::uint8_t& out) {
  return ReadLittleEndian(store, key, name, out);
}

nt::NTSTATUS RegistryReadU16(registry::Store& store, const registry::KeyPath& key, std::string_view name,
                             std::uint16_t& out) {
  return ReadLittleEndian(store, key, name, out);
}

nt::NTSTATUS RegistryReadU32(registry::Store& store, const registry::KeyPath& key, std::string_view name,
                             std::uint32_t& out) {
  return ReadLittleEndian(store, key, name, out);
}

std::optional<std::vector<std::uint8_t>> RegistryReadBytes(registry::Store& store, const registry::KeyPath& key,
                                                           std::string_view name) {
  registry::Value value;
  if (store.GetValue(key, name, value) != registry::Status::Success) return std::nullopt;
  // A value that exists with no octets gives an empty vector, which callers can tell from nullopt.
  return std::vector<std::uint8_t>(value.data.begin(), value.data.end());
}

std::optional<std::string> RegistryReadString(registry::Store& store, const registry::KeyPath& key, std::string_view name) {
  std::string text;
  if (store.GetString(key, name, text) != registry::Status::Success) return std::nullopt;
  return text;
}

}  // namespace driver
