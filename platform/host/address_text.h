// Device addresses as people read them: "00-AA-01-01-00-42", most significant octet first
// (BD_ADDR keeps the least significant octet first, as HCI packets do).
#pragma once

#include <string>

#include "stack/core/bt_types.h"

namespace host {

std::string AddressText(const BD_ADDR& address);
bool SameAddress(const BD_ADDR& a, const BD_ADDR& b);

}  // namespace host
