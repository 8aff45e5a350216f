// How RFCOMM's port commands code a port's lines and settings: the signals of a modem status
// command, and the baud rate code and data format octet of a port negotiation. The ports write
// them and the verbose account reads them, from this one place.
#pragma once

#include <cstdint>

#include "stack/core/bt_types.h"

namespace driver {

// Modem status signals.
inline constexpr u8 kSignalFc = 0x02;   // flow control: the sender may not send
inline constexpr u8 kSignalRtc = 0x04;  // ready to communicate: DTR here, DSR there
inline constexpr u8 kSignalRtr = 0x08;  // ready to receive: RTS here, CTS there
inline constexpr u8 kSignalIc = 0x40;   // incoming call: ring
inline constexpr u8 kSignalDv = 0x80;   // data valid: DCD

// Port negotiation: the rate of each baud rate code (the code is the index).
inline constexpr std::uint32_t kRpnBaudRates[] = {2400, 4800, 7200, 9600, 19200, 38400, 57600, 115200, 230400};

// Port negotiation's data format octet: data bits less 5 in the lowest two bits, then "more than
// one stop bit", then "parity", then the parity's type in two bits (odd, even, mark, space).
inline constexpr u8 kRpnDataBitsMask = 0x03;
inline constexpr u8 kRpnMoreStopBits = 0x04;
inline constexpr u8 kRpnParity = 0x08;
inline constexpr unsigned kRpnParityTypeShift = 4;

}  // namespace driver
