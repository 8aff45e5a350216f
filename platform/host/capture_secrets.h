// The secrets a packet capture leaves out: the PIN a host answers a PIN Code Request with, and
// every link key that crosses the line. With them a capture file would be enough to join or
// listen to the links it shows, so they are written as zeros unless the capture's owner asks
// for them.
#pragma once

#include <cstddef>

#include "stack/core/bt_types.h"

namespace host {

// Zeroes, in place, the secret octets of one whole packet (indicator octet first):
//   command Link Key Request Reply   BD_ADDR (6), Link_Key (16)
//   command PIN Code Request Reply   BD_ADDR (6), PIN length (1), PIN_Code (16)
//   event   Link Key Notification    BD_ADDR (6), Link_Key (16), key type (1)
//   event   Return Link Keys         count (1), then per key BD_ADDR (6), Link_Key (16)
// Every other octet, and every other packet, is left as it is. A field cut short by the end of
// the packet is zeroed as far as it goes.
void WipeSecrets(u8* packet, std::size_t length);

}  // namespace host
