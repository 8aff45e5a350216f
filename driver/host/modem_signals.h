// The signals of an RFCOMM modem status command, as the ports send them and the peer's arrive.
#pragma once

#include "stack/core/bt_types.h"

namespace driver {

inline constexpr u8 kSignalFc = 0x02;   // flow control: the sender may not send
inline constexpr u8 kSignalRtc = 0x04;  // ready to communicate: DTR here, DSR there
inline constexpr u8 kSignalRtr = 0x08;  // ready to receive: RTS here, CTS there
inline constexpr u8 kSignalIc = 0x40;   // incoming call: ring
inline constexpr u8 kSignalDv = 0x80;   // data valid: DCD

}  // namespace driver
