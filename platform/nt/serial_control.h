// Serves the serial device-control requests (serial_requests.h) on one opened endpoint of the
// lower serial port. On a tty or pty each request is applied to the line's termios and modem
// lines; on a socket endpoint there is no line, so a well-formed request is accepted and
// changes nothing. Every request is checked first: a buffer shorter than its record fails with
// STATUS_BUFFER_TOO_SMALL, a value the standard serial driver refuses with
// STATUS_INVALID_PARAMETER, and a setting a Linux line cannot carry out with
// STATUS_NOT_IMPLEMENTED (rather than being accepted and ignored).
//
// What a Linux line can do:
// - time-outs: only all five zero (every read waits for all octets asked for), which is how
//   the port always reads;
// - line control: 5 to 8 data bits; no, odd, even, mark or space parity; 1, 1.5 (5 data bits
//   only) or 2 (6 to 8 data bits) stop bits;
// - hand-flow: DTR and RTS raised or lowered, the CTS and RTS handshakes together (termios
//   CRTSCTS couples both directions), XON/XOFF in either direction; the limits are kept and
//   given back. Error abort and XOFF-continue have no effect on a Linux line and are kept.
#pragma once

#include <termios.h>

#include <cstdint>
#include <span>
#include <string>

#include "platform/nt/nt_status.h"
#include "platform/nt/serial_requests.h"

namespace nt {

// The termios control flags that carry a line control.
inline constexpr tcflag_t kLineControlFlags = CSIZE | PARENB | PARODD | CMSPAR | CSTOPB;
// The flags (within kLineControlFlags) for a line control the checks have let through. A pty
// keeps only CSTOPB of them: Linux holds its ptys at 8 data bits without parity.
tcflag_t LineControlFlags(const SerialLineControl& line);

class SerialControl {
 public:
  // `lineHandle` is the tty's file descriptor, or -1 for an endpoint without a line. The
  // hand-flow reported before any is set reflects the line's CRTSCTS setting.
  explicit SerialControl(int lineHandle);

  // Serves one request. `information` receives the count of octets written to `output`.
  // `reason` (may be null) receives why a request failed.
  NTSTATUS Handle(std::uint32_t code, std::span<const std::uint8_t> input, std::span<std::uint8_t> output,
                  std::uint32_t& information, std::string* reason = nullptr);

 private:
  struct Outcome {
    NTSTATUS status;
    const char* reason;
  };
  Outcome SetTimeouts(std::span<const std::uint8_t> input);
  Outcome SetLineControl(std::span<const std::uint8_t> input);
  Outcome GetHandFlow(std::span<std::uint8_t> output, std::uint32_t& information);
  Outcome SetHandFlow(std::span<const std::uint8_t> input);
  Outcome SetDtr();
  bool HasLine() const { return line_ >= 0; }

  int line_;
  SerialHandFlow handFlow_;
};

}  // namespace nt
