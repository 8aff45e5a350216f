#include "platform/nt/serial_line.h"

#include <cerrno>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <termios.h>

namespace nt {

namespace {

std::error_code LastError() { return {errno, std::generic_category()}; }

// Raw mode: no line editing, no echo, no translation of CR/LF, no software flow control, no
// signals from the line; every octet arrives as it was sent.
std::error_code MakeRaw(int fd) {
  termios tio{};
  if (::tcgetattr(fd, &tio) != 0) return LastError();
  ::cfmakeraw(&tio);
  tio.c_cflag |= CREAD | CLOCAL;
  tio.c_iflag &= ~static_cast<tcflag_t>(IXON | IXOFF | IXANY);
  if (::tcsetattr(fd, TCSANOW, &tio) != 0) return LastError();
  return {};
}

// Unix 98 pseudo terminal slaves (/dev/pts/N) have the character device majors 136 to 143.
constexpr unsigned kFirstPtySlaveMajor = 136;
constexpr unsigned kLastPtySlaveMajor = 143;

}  // namespace

bool IsPseudoTerminal(int fd) {
  struct stat status {};
  if (::fstat(fd, &status) != 0 || !S_ISCHR(status.st_mode)) return false;
  const unsigned deviceMajor = major(status.st_rdev);
  return deviceMajor >= kFirstPtySlaveMajor && deviceMajor <= kLastPtySlaveMajor;
}

std::error_code ModemLineError(int error, bool pseudoTerminal) {
  // A pseudo terminal has no modem control lines; there is nothing to raise. On a real line
  // the same errors mean the device or its driver is not working, and the open must fail.
  const bool noLines = error == ENOTTY || error == EINVAL || error == EIO;
  if (pseudoTerminal && noLines) return {};
  return {error, std::generic_category()};
}

std::error_code SetModemLines(int fd, int bits, bool raise) {
  if (::ioctl(fd, raise ? TIOCMBIS : TIOCMBIC, &bits) == 0) return {};
  const int error = errno;
  return ModemLineError(error, IsPseudoTerminal(fd));
}

std::error_code PrepareSerialLine(asio::serial_port& port, const SerialLineSettings& settings) {
  const int fd = port.native_handle();
  if (std::error_code ec = MakeRaw(fd)) return ec;
  std::error_code ec;
  port.set_option(asio::serial_port_base::character_size(8), ec);
  if (!ec) port.set_option(asio::serial_port_base::parity(asio::serial_port_base::parity::none), ec);
  if (!ec) port.set_option(asio::serial_port_base::stop_bits(asio::serial_port_base::stop_bits::one), ec);
  if (!ec && settings.baudRate != 0) port.set_option(asio::serial_port_base::baud_rate(settings.baudRate), ec);
  if (!ec) {
    using Flow = asio::serial_port_base::flow_control;
    port.set_option(Flow(settings.rtsCtsHandFlow ? Flow::hardware : Flow::none), ec);
  }
  if (ec) return ec;
  return SetModemLines(fd, TIOCM_DTR, true);
}

}  // namespace nt
