// Device map entries: how a driver tells programs which of its devices stand for which port.
// Each map is a key under the machine hive's HARDWARE\DEVICEMAP ("SERIALCOMM", "PARALLEL
// PORTS"); each entry is a string value in it, named after the device ("\Device\BTSerial5") and
// holding the port name ("COM6").
//
// The device map describes the devices of the running system only, so its keys are volatile:
// created when missing, they vanish when the driver host starts afresh and clears the store's
// volatile keys. A key that is there already is used as it is.
#pragma once

#include <string_view>

#include "platform/nt/nt_status.h"
#include "platform/registry/key_path.h"

namespace registry {
class Store;
}

namespace nt {

// The key of the map `map` ("SERIALCOMM"): HARDWARE\DEVICEMAP\<map> in the machine hive.
// STATUS_OBJECT_NAME_INVALID when `map` cannot name a key.
NTSTATUS DeviceMapKey(std::string_view map, registry::KeyPath& key);

// Writes the entry `valueName` = `portName` (REG_SZ) into the map, creating the map's keys
// (volatile) when they are missing; an entry of that name is replaced.
NTSTATUS WriteDeviceMapEntry(registry::Store& store, std::string_view map,
                             std::string_view valueName, std::string_view portName);

// Deletes the entry. STATUS_OBJECT_NAME_NOT_FOUND when the map or the entry is not there.
NTSTATUS DeleteDeviceMapEntry(registry::Store& store, std::string_view map,
                              std::string_view valueName);

}  // namespace nt
