/*
 * Formats a device address by reading its octets from last to first, and compares two addresses
 * octet by octet.
 */
#include "platform/host/address_text.h"

#include <cstdio>
#include <cstring>

namespace host {

std::string AddressText(const BD_ADDR& address) {
  // Twelve digits, five dashes and the terminating zero.
  char text[18];
  std::snprintf(text, sizeof text, "%02X-%02X-%02X-%02X-%02X-%02X", address.octet[5], address.octet[4],
                address.octet[3], address.octet[2], address.octet[1], address.octet[0]);
  return text;
}

bool SameAddress(const BD_ADDR& a, const BD_ADDR& b) { return std::memcmp(a.octet, b.octet, 6) == 0; }

}  // namespace host
