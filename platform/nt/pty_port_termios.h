// The line settings a program makes on a pty, read from its termios and put as the serial
// requests of a port: baud rate, line control (data bits, parity, stop bits) and the RTS/CTS
// handshake of the hand-flow record.
#pragma once

#include <termios.h>

#include <array>
#include <cstdint>

#include "platform/nt/serial_requests.h"

namespace nt {

struct PtyLineSettings {
  // Bits per second; 0 when the termios speed is B0 (a hang-up on a real line, nothing a port
  // takes as a rate) or not one the table knows: no baud rate request is sent then.
  std::uint32_t baudRate = 0;
  SerialLineControl lineControl{};
  bool rtsCtsHandshake = false;
};

bool SameLineControl(const SerialLineControl& a, const SerialLineControl& b);
bool operator==(const PtyLineSettings& a, const PtyLineSettings& b);

// The output speed, CSIZE, PARENB/PARODD/CMSPAR, CSTOPB and CRTSCTS of `settings`. CSTOPB with
// five data bits is 1.5 stop bits, as on a UART.
PtyLineSettings LineSettingsOf(const termios& settings);

// `current` with the RTS/CTS handshake switched on (CTS handshake, RTS handshake) or off (CTS not
// watched, RTS raised); the DTR, DSR and X-on/X-off parts and the limits are kept.
SerialHandFlow WithRtsCtsHandshake(SerialHandFlow current, bool on);

// The input of a set baud rate request: the rate as four octets, little-endian.
std::array<std::uint8_t, 4> EncodeBaudRate(std::uint32_t rate);

}  // namespace nt
