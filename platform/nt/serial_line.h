// Line settings of a tty or pty that carries the radio: raw octets, 8 data bits, no parity,
// 1 stop bit, the configured baud rate (or the line's own), optional RTS/CTS hand-flow, DTR
// raised.
#pragma once

#include <asio/serial_port.hpp>

#include <system_error>

namespace nt {

struct SerialLineSettings {
  bool rtsCtsHandFlow = false;
  unsigned baudRate = 0;  // 0 leaves the line's rate as it is
};

// Applies the settings to an open serial port. A line without modem control lines (a pty)
// cannot raise DTR; that alone is not an error.
std::error_code PrepareSerialLine(asio::serial_port& port, const SerialLineSettings& settings);

// True when `fd` is the slave side of a pseudo terminal.
bool IsPseudoTerminal(int fd);
// What an error `error` (an errno value) from setting the modem lines means for the open: none
// on a pseudo terminal, which has no such lines; a failure on every other device.
std::error_code ModemLineError(int error, bool pseudoTerminal);
// Raises (or lowers) the modem control lines `bits` (TIOCM_DTR, TIOCM_RTS) of the line `fd`,
// forgiving a pseudo terminal that has none.
std::error_code SetModemLines(int fd, int bits, bool raise);

}  // namespace nt
