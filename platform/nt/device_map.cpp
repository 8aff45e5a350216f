/*
 * Each entry function first resolves its map name through DeviceMapKey, so a name that cannot be a
 * key is refused before the store is touched, and store results come back as NTSTATUS values.
 */
#include "platform/nt/device_map.h"

#include <string>

#include "platform/nt/registry_nt_status.h"
#include "platform/registry/store.h"

namespace nt {

NTSTATUS DeviceMapKey(std::string_view map, registry::KeyPath& key) {
  // One name only: a backslash in `map` would reach a key below another map.
  if (!registry::IsValidKeyName(map)) return STATUS_OBJECT_NAME_INVALID;
  return StatusFromRegistry(
      registry::MakeKeyPath(registry::Hive::Machine, "HARDWARE\\DEVICEMAP\\" + std::string(map), key));
}

NTSTATUS WriteDeviceMapEntry(registry::Store& store, std::string_view map,
                             std::string_view valueName, std::string_view portName) {
  registry::KeyPath key;
  NTSTATUS status = DeviceMapKey(map, key);
  if (!NT_SUCCESS(status)) return status;
  // Done on each write, so the first entry brings the map into being; on failure no value is
  // written.
  status = StatusFromRegistry(store.CreateKey(key, registry::KeyOptions{.isVolatile = true}));
  if (!NT_SUCCESS(status)) return status;
  return StatusFromRegistry(store.SetString(key, valueName, portName));
}

NTSTATUS DeleteDeviceMapEntry(registry::Store& store, std::string_view map,
                              std::string_view valueName) {
  registry::KeyPath key;
  const NTSTATUS status = DeviceMapKey(map, key);
  if (!NT_SUCCESS(status)) return status;
  // Unlike a write, this creates no key: deleting from a missing map just reports the failure.
  return StatusFromRegistry(store.DeleteValue(key, valueName));
}

}  // namespace nt
