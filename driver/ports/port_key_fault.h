// What is wrong with a port key whose required values the driver cannot use, said so that the
// user can mend the key: which value, what was found (missing, or its type and length) and what
// is expected.
#pragma once

#include <cstddef>
#include <string>

#include "platform/registry/key_path.h"

namespace registry {
class Store;
}

namespace driver {

// A value every port key must have, with the length the driver reads it with.
struct RequiredPortValue {
  const char* name;
  std::size_t length;   // octets; numbers of more than one are least significant first
  const char* meaning;  // what the value is, for the user
};

inline constexpr RequiredPortValue kPortKeySCN{"SCN", 1, "the RFCOMM server channel"};
inline constexpr RequiredPortValue kPortKeyPSRMode{"PSRMode", 1, "the remote device's page scan repetition mode"};
inline constexpr RequiredPortValue kPortKeyPSMode{"PSMode", 1, "the remote device's page scan mode"};
inline constexpr RequiredPortValue kPortKeyPSM{"PSM", 2, "the L2CAP PSM of the service"};

// Why `value` of the key at `key` cannot be used ("its key lacks the value SCN (binary, 1 octet:
// the RFCOMM server channel)", "its key's value PSM is binary of 1 octet, expected binary of 2
// octets (little-endian)"); empty when it can. Only the length counts, as when the driver reads
// it: a value of another type with the right length is used.
std::string RequiredValueFault(registry::Store& store, const registry::KeyPath& key, const RequiredPortValue& value);

}  // namespace driver
