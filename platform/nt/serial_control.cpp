/*
 * Carries out serial control requests on a Linux line. Handle picks a method by control code; the
 * set methods that take input decode it, check it, and only then change the line through
 * ChangeTermios or SetModemLines. Without a line the checks still run and the changes are skipped.
 * The hand-flow last accepted is kept in handFlow_, which the constructor seeds from the line and
 * GetHandFlow gives back, as termios cannot hold the whole record.
 */
#include "platform/nt/serial_control.h"

#include <sys/ioctl.h>

#include <limits>

#include "platform/nt/serial_line.h"

namespace nt {

namespace {

constexpr std::uint32_t kForever = std::numeric_limits<std::uint32_t>::max();

// The request failed on the line itself (the device went away, or its driver refused).
constexpr const char* kLineFailed = "the serial line refused the setting";

// Changes the line's termios with `change`; false when the line could not be read or written.
template <class Change>
bool ChangeTermios(int fd, Change change) {
  // Reading first and writing the whole structure back keeps the settings that `change` does not
  // touch. TCSANOW applies them without waiting for pending output.
  termios tio{};
  if (::tcgetattr(fd, &tio) != 0) return false;
  change(tio);
  return ::tcsetattr(fd, TCSANOW, &tio) == 0;
}

tcflag_t CharacterSize(std::uint8_t wordLength) {
  switch (wordLength) {
    case 5: return CS5;
    case 6: return CS6;
    case 7: return CS7;
    default: return CS8;
  }
}

}  // namespace

// Seven data bits, even parity and one stop bit give CS7 | PARENB; mark parity gives PARENB |
// PARODD | CMSPAR. This is the reverse of the reading done in LineSettingsOf.
tcflag_t LineControlFlags(const SerialLineControl& line) {
  tcflag_t flags = CharacterSize(line.wordLength);
  if (line.parity != NO_PARITY) flags |= PARENB;
  // Mark parity is "odd" with the parity bit stuck, space parity "even" stuck.
  if (line.parity == ODD_PARITY || line.parity == MARK_PARITY) flags |= PARODD;
  if (line.parity == MARK_PARITY || line.parity == SPACE_PARITY) flags |= CMSPAR;
  if (line.stopBits != STOP_BIT_1) flags |= CSTOPB;  // with 5 data bits CSTOPB means 1.5
  return flags;
}

SerialControl::SerialControl(int lineHandle) : line_(lineHandle) {
  termios tio{};
  // If there is no line, it cannot be read, or CRTSCTS is off, handFlow_ keeps its default value.
  // Otherwise both handshakes are entered together, the only pairing SetHandFlow accepts.
  if (HasLine() && ::tcgetattr(line_, &tio) == 0 && (tio.c_cflag & CRTSCTS) != 0) {
    handFlow_.controlHandShake = SERIAL_DTR_CONTROL | SERIAL_CTS_HANDSHAKE;
    handFlow_.flowReplace = SERIAL_RTS_HANDSHAKE;
  }
}

NTSTATUS SerialControl::Handle(std::uint32_t code, std::span<const std::uint8_t> input,
                               std::span<std::uint8_t> output, std::uint32_t& information, std::string* reason) {
  // Zeroed up front, so a failed request or one without output reports no octets; only GetHandFlow
  // sets it otherwise.
  information = 0;
  // This outcome stands for codes the switch does not name.
  Outcome outcome{STATUS_INVALID_DEVICE_REQUEST, "the lower serial port does not serve this control code"};
  switch (code) {
    case IOCTL_SERIAL_SET_TIMEOUTS: outcome = SetTimeouts(input); break;
    case IOCTL_SERIAL_SET_LINE_CONTROL: outcome = SetLineControl(input); break;
    case IOCTL_SERIAL_GET_HANDFLOW: outcome = GetHandFlow(output, information); break;
    case IOCTL_SERIAL_SET_HANDFLOW: outcome = SetHandFlow(input); break;
    case IOCTL_SERIAL_SET_DTR: outcome = SetDtr(); break;
    default: break;
  }
  // On success `reason` is emptied, so no text from an earlier request lingers in it.
  if (reason != nullptr) *reason = outcome.reason != nullptr ? outcome.reason : "";
  return outcome.status;
}

SerialControl::Outcome SerialControl::SetTimeouts(std::span<const std::uint8_t> input) {
  const std::optional<SerialTimeouts> timeouts = DecodeTimeouts(input);
  if (!timeouts) return {STATUS_BUFFER_TOO_SMALL, "the time-outs need 20 octets"};
  // The standard driver refuses a read that would both return at once and wait forever.
  if (timeouts->readIntervalTimeout == kForever && timeouts->readTotalTimeoutMultiplier == kForever &&
      timeouts->readTotalTimeoutConstant == kForever) {
    return {STATUS_INVALID_PARAMETER, "contradictory read time-outs"};
  }
  // Comes after the contradiction check, so that three maximal read time-outs yield
  // STATUS_INVALID_PARAMETER and other unsupported combinations STATUS_NOT_IMPLEMENTED.
  if (!timeouts->WaitsForEveryOctet()) {
    return {STATUS_NOT_IMPLEMENTED, "the lower port's reads always wait for every octet (all time-outs 0)"};
  }
  // Raw line: a read is satisfied by any octet, with no inter-octet timer of the line's own.
  if (HasLine() && !ChangeTermios(line_, [](termios& tio) {
        tio.c_cc[VMIN] = 1;
        tio.c_cc[VTIME] = 0;
      })) {
    return {STATUS_UNSUCCESSFUL, kLineFailed};
  }
  return {STATUS_SUCCESS, nullptr};
}

SerialControl::Outcome SerialControl::SetLineControl(std::span<const std::uint8_t> input) {
  const std::optional<SerialLineControl> line = DecodeLineControl(input);
  if (!line) return {STATUS_BUFFER_TOO_SMALL, "the line control needs 3 octets"};
  if (line->wordLength < 5 || line->wordLength > 8) return {STATUS_INVALID_PARAMETER, "data bits must be 5 to 8"};
  // This check and the next take SPACE_PARITY and STOP_BITS_2 to be the highest defined values; a
  // new constant above them would be refused here.
  if (line->parity > SPACE_PARITY) return {STATUS_INVALID_PARAMETER, "unknown parity"};
  if (line->stopBits > STOP_BITS_2) return {STATUS_INVALID_PARAMETER, "unknown stop bits"};
  // 1.5 stop bits exist only with 5 data bits, and 2 stop bits only with more.
  const bool fiveDataBits = line->wordLength == 5;
  // So 8 data bits with 1.5 stop bits is refused, and so is 5 with 2. LineControlFlags relies on
  // this, since it maps both kinds of longer stop to the same CSTOPB.
  if ((line->stopBits == STOP_BITS_1_5 && !fiveDataBits) || (line->stopBits == STOP_BITS_2 && fiveDataBits)) {
    return {STATUS_INVALID_PARAMETER, "1.5 stop bits go with 5 data bits only, 2 stop bits with 6 to 8"};
  }
  if (HasLine() && !ChangeTermios(line_, [&](termios& tio) {
        // The whole group is cleared before the new flags go in, so going from odd to no parity
        // leaves no PARODD behind; CRTSCTS and the other control flags stay.
        tio.c_cflag = (tio.c_cflag & ~kLineControlFlags) | LineControlFlags(*line);
      })) {
    return {STATUS_UNSUCCESSFUL, kLineFailed};
  }
  return {STATUS_SUCCESS, nullptr};
}

SerialControl::Outcome SerialControl::GetHandFlow(std::span<std::uint8_t> output, std::uint32_t& information) {
  if (!EncodeHandFlow(handFlow_, output)) return {STATUS_BUFFER_TOO_SMALL, "the hand-flow needs 16 octets"};
  information = SerialHandFlow::kSize;
  return {STATUS_SUCCESS, nullptr};
}

SerialControl::Outcome SerialControl::SetHandFlow(std::span<const std::uint8_t> input) {
  const std::optional<SerialHandFlow> flow = DecodeHandFlow(input);
  if (!flow) return {STATUS_BUFFER_TOO_SMALL, "the hand-flow needs 16 octets"};
  // Undefined bits are refused before unsupported ones, which keeps the two statuses apart. Both
  // DTR mode bits set at once is not a defined mode either.
  if ((flow->controlHandShake & SERIAL_CONTROL_INVALID) != 0 || (flow->flowReplace & SERIAL_FLOW_INVALID) != 0 ||
      (flow->controlHandShake & SERIAL_DTR_MASK) == SERIAL_DTR_MASK) {
    return {STATUS_INVALID_PARAMETER, "undefined hand-flow bits"};
  }
  constexpr std::uint32_t kControlWithoutCounterpart =
      SERIAL_DTR_HANDSHAKE | SERIAL_DSR_HANDSHAKE | SERIAL_DCD_HANDSHAKE | SERIAL_DSR_SENSITIVITY;
  constexpr std::uint32_t kFlowWithoutCounterpart = SERIAL_ERROR_CHAR | SERIAL_NULL_STRIPPING | SERIAL_BREAK_CHAR;
  // RTS is a mode held in several bits, so it is compared as a whole; testing single bits would
  // take transmit toggle for a handshake.
  const std::uint32_t rts = flow->flowReplace & SERIAL_RTS_MASK;
  const bool ctsHandshake = (flow->controlHandShake & SERIAL_CTS_HANDSHAKE) != 0;
  const bool rtsHandshake = rts == SERIAL_RTS_HANDSHAKE;
  // CRTSCTS switches both directions at once, so a CTS handshake with RTS merely raised, or the
  // reverse, cannot be expressed and is refused before the line is touched.
  if ((flow->controlHandShake & kControlWithoutCounterpart) != 0 || (flow->flowReplace & kFlowWithoutCounterpart) != 0 ||
      rts == SERIAL_RTS_MASK /* transmit toggle */ || ctsHandshake != rtsHandshake) {
    return {STATUS_NOT_IMPLEMENTED, "a Linux line has no such hand-flow (CTS and RTS handshakes go together)"};
  }
  if (HasLine()) {
    const bool applied = ChangeTermios(line_, [&](termios& tio) {
      // Cleared first, so that a request without a handshake or XON/XOFF switches off what an
      // earlier one switched on.
      tio.c_cflag &= ~static_cast<tcflag_t>(CRTSCTS);
      tio.c_iflag &= ~static_cast<tcflag_t>(IXON | IXOFF);
      if (ctsHandshake) tio.c_cflag |= CRTSCTS;
      // IXON lets received XOFF and XON stop and restart output; IXOFF sends them to hold back the
      // other side.
      if ((flow->flowReplace & SERIAL_AUTO_TRANSMIT) != 0) tio.c_iflag |= IXON;
      if ((flow->flowReplace & SERIAL_AUTO_RECEIVE) != 0) tio.c_iflag |= IXOFF;
    });
    if (!applied) return {STATUS_UNSUCCESSFUL, kLineFailed};
    // DTR and RTS follow the request; a handshaking RTS is the line driver's to move.
    if (SetModemLines(line_, TIOCM_DTR, (flow->controlHandShake & SERIAL_DTR_CONTROL) != 0)) {
      return {STATUS_UNSUCCESSFUL, kLineFailed};
    }
    // SetModemLines returns an error code that tests true on failure. With neither RTS mode bit
    // set, the comparison is false and RTS is lowered.
    if (!rtsHandshake && SetModemLines(line_, TIOCM_RTS, rts == SERIAL_RTS_CONTROL)) {
      return {STATUS_UNSUCCESSFUL, kLineFailed};
    }
  }
  // Stored only once the steps above have succeeded, so GetHandFlow does not report a refused
  // request. The limits and the bits without effect on the line are kept with it.
  handFlow_ = *flow;
  return {STATUS_SUCCESS, nullptr};
}

SerialControl::Outcome SerialControl::SetDtr() {
  // A pty has no DTR, and SetModemLines forgives that, so the request succeeds there with nothing
  // raised.
  if (HasLine() && SetModemLines(line_, TIOCM_DTR, true)) return {STATUS_UNSUCCESSFUL, kLineFailed};
  return {STATUS_SUCCESS, nullptr};
}

}  // namespace nt
