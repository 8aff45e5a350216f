/*
 * Turns the termios of a pty into the values that serial requests carry. LineSettingsOf reads
 * speed, data bits, parity, stop bits and RTS/CTS into one PtyLineSettings, which the comparison
 * operators can set against another. WithRtsCtsHandshake and EncodeBaudRate then put the handshake
 * and the rate into request form. Nothing here keeps state or touches a descriptor.
 */
#include "platform/nt/pty_port_termios.h"

#include <utility>

namespace nt {

namespace {

// The termios speeds Linux offers and their rates.
constexpr std::pair<speed_t, std::uint32_t> kSpeeds[] = {
    {B50, 50},           {B75, 75},           {B110, 110},         {B134, 134},         {B150, 150},
    {B200, 200},         {B300, 300},         {B600, 600},         {B1200, 1200},       {B1800, 1800},
    {B2400, 2400},       {B4800, 4800},       {B9600, 9600},       {B19200, 19200},     {B38400, 38400},
    {B57600, 57600},     {B115200, 115200},   {B230400, 230400},   {B460800, 460800},   {B500000, 500000},
    {B576000, 576000},   {B921600, 921600},   {B1000000, 1000000}, {B1152000, 1152000}, {B1500000, 1500000},
    {B2000000, 2000000}, {B2500000, 2500000}, {B3000000, 3000000}, {B3500000, 3500000}, {B4000000, 4000000},
};

// Speed codes are looked up because they need not equal their rates; B0 and codes missing from the
// table give 0.
std::uint32_t RateOf(speed_t speed) {
  for (const auto& [code, rate] : kSpeeds) {
    if (code == speed) return rate;
  }
  return 0;
}

std::uint8_t WordLengthOf(tcflag_t cflag) {
  // CSIZE is a field of several bits, so its value is compared whole rather than bit by bit.
  switch (cflag & CSIZE) {
    case CS5: return 5;
    case CS6: return 6;
    case CS7: return 7;
    default: return 8;
  }
}

std::uint8_t ParityOf(tcflag_t cflag) {
  // Without PARENB the other parity flags have no say: PARODD alone still gives NO_PARITY.
  if ((cflag & PARENB) == 0) return NO_PARITY;
  // CMSPAR makes the parity bit a constant: PARODD says which.
  if ((cflag & CMSPAR) != 0) return (cflag & PARODD) != 0 ? MARK_PARITY : SPACE_PARITY;
  return (cflag & PARODD) != 0 ? ODD_PARITY : EVEN_PARITY;
}

}  // namespace

bool SameLineControl(const SerialLineControl& a, const SerialLineControl& b) {
  return a.stopBits == b.stopBits && a.parity == b.parity && a.wordLength == b.wordLength;
}

bool operator==(const PtyLineSettings& a, const PtyLineSettings& b) {
  return a.baudRate == b.baudRate && SameLineControl(a.lineControl, b.lineControl) &&
         a.rtsCtsHandshake == b.rtsCtsHandshake;
}

PtyLineSettings LineSettingsOf(const termios& settings) {
  const tcflag_t cflag = settings.c_cflag;
  PtyLineSettings line;
  line.baudRate = RateOf(cfgetospeed(&settings));
  line.lineControl.wordLength = WordLengthOf(cflag);
  line.lineControl.parity = ParityOf(cflag);
  // Reads the word length set above, so it must come after it: CS5 with CSTOPB gives 1.5 stop
  // bits, CS8 with CSTOPB gives 2.
  if ((cflag & CSTOPB) != 0) line.lineControl.stopBits = line.lineControl.wordLength == 5 ? STOP_BITS_1_5 : STOP_BITS_2;
  line.rtsCtsHandshake = (cflag & CRTSCTS) != 0;
  return line;
}

SerialHandFlow WithRtsCtsHandshake(SerialHandFlow current, bool on) {
  // The old handshake bits are cleared first, since RTS is a field of several bits and OR-ing a
  // new mode onto the old one could form a third.
  current.controlHandShake &= ~SERIAL_CTS_HANDSHAKE;
  current.flowReplace &= ~SERIAL_RTS_MASK;
  if (on) {
    current.controlHandShake |= SERIAL_CTS_HANDSHAKE;
    current.flowReplace |= SERIAL_RTS_HANDSHAKE;
  } else {
    current.flowReplace |= SERIAL_RTS_CONTROL;
  }
  return current;
}

std::array<std::uint8_t, 4> EncodeBaudRate(std::uint32_t rate) {
  // 115200 is 0x0001C200 and becomes 00 C2 01 00.
  return {static_cast<std::uint8_t>(rate), static_cast<std::uint8_t>(rate >> 8), static_cast<std::uint8_t>(rate >> 16),
          static_cast<std::uint8_t>(rate >> 24)};
}

}  // namespace nt
