// What the driver's tests write into a fresh registry store: the radio's port mapping and port
// keys, with the driver's own paths.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/registry/store.h"

namespace driver_test {

inline const std::string kService = "\\Registry\\Machine\\System\\CurrentControlSet\\Services\\Quenby";

registry::KeyPath Key(const std::string& ntPath);
// COM<n> of the lower ports leads to `endpoint`.
void MapLowerPort(registry::Store& store, unsigned number, const std::string& endpoint);
// A serial port key Devices\COMM\<unit> with the four required values (SCN, PSRMode, PSMode,
// PSM 3) and, for a client port, its remote address (most significant octet first).
void WriteSerialPortKey(registry::Store& store, unsigned unit, std::uint8_t serverChannel,
                        const std::vector<std::uint8_t>& address = {});
// The key Devices\COMM\<unit>, for the optional values a test adds.
registry::KeyPath SerialPortKey(unsigned unit);
// The control port's key, Devices\COMM\98.
void WriteControlPortKey(registry::Store& store);
// The service key's string value `name`.
void WriteServiceString(registry::Store& store, const std::string& name, const std::string& text);

}  // namespace driver_test
