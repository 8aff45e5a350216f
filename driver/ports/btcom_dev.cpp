#include "driver/ports/btcom_dev.h"

#include <algorithm>
#include <iterator>

#include "driver/host/rfcomm_port_coding.h"
#include "stack/core/uuid_helpers.h"

namespace driver {

namespace {

// The port's own output lines, as the escape functions name them.
constexpr u8 kDtr = 0x1;
constexpr u8 kRts = 0x2;

// Parameter mask bits of the port settings.
constexpr u16 kMaskBaudRate = 0x0001;
constexpr u16 kMaskLine = 0x001E;  // data bits, stop bits, parity, parity type
constexpr u16 kMaskFlow = 0x3C00;  // RTR and RTC input and output

// The RFCOMM baud rate code of a rate, -1 for one the link cannot carry. Three rates that
// serial programs use and the link has no code for go as the nearest one it has.
int BaudCode(std::uint32_t rate) {
  switch (rate) {
    case 56000: rate = 57600; break;
    case 128000: rate = 115200; break;
    case 256000: rate = 230400; break;
    default: break;
  }
  const auto* found = std::find(std::begin(kRpnBaudRates), std::end(kRpnBaudRates), rate);
  return found == std::end(kRpnBaudRates) ? -1 : static_cast<int>(found - std::begin(kRpnBaudRates));
}

// The data format octet's parity bits for each parity of a line control request (none, odd,
// even, mark, space).
constexpr u8 ParityBits(u8 parity) {
  return parity == 0 ? 0 : static_cast<u8>(kRpnParity | ((parity - 1) << kRpnParityTypeShift));
}

}  // namespace

BTCOMDev::BTCOMDev(DeviceContext context, unsigned unit) : SerialDevice(context, unit) {
  handFlow_ = nt::SerialHandFlow{nt::SERIAL_DTR_CONTROL, nt::SERIAL_RTS_CONTROL, 0, 0};
}

RFCommDev::Names BTCOMDev::PortNames() const {
  Names names;
  const std::string port = "COM" + std::to_string(unit_ + 1);
  names.device = "\\Device\\BTSerial" + std::to_string(unit_);
  names.link = "\\DosDevices\\" + port;
  names.deviceMap = "SERIALCOMM";
  names.deviceMapValue = names.device;
  names.portName = port;
  names.type = nt::FILE_DEVICE_SERIAL_PORT;
  names.portsValue = port + ":";
  names.portsData = "128000,n,8,1";
  return names;
}

// A dial-up networking or fax port whose link failed does not redial on its own: a later write
// is cancelled. Any other serial port connects again.
bool BTCOMDev::ReconnectsForWrite() const {
  const std::vector<std::uint8_t>& uuid = Uuid();
  if (uuid.size() != 16) return true;
  return !UUIDsEqual16(uuid.data(), 0x1103) && !UUIDsEqual16(uuid.data(), 0x1111);
}

// Inside the stack: the peer's signals become the application's modem status register, with a
// delta bit and an event for each one that changed.
void BTCOMDev::PeerModemStatus(u8 status) {
  struct Signal {
    u8 peer;
    u8 msr;
    u8 delta;
    std::uint32_t event;
  };
  static constexpr Signal kSignals[] = {
      {kSignalDv, SERIAL_MSR_DCD, SERIAL_MSR_DDCD, EV_RLSD},
      {kSignalIc, SERIAL_MSR_RI, SERIAL_MSR_TERI, EV_RING},
      {kSignalRtr, SERIAL_MSR_CTS, SERIAL_MSR_DCTS, EV_CTS},
      {kSignalRtc, SERIAL_MSR_DSR, SERIAL_MSR_DDSR, EV_DSR},
  };
  const u8 previous = peerModemStatus_;
  u8 msr = modemStatus_ & 0x0F;  // deltas not yet read stay
  std::uint32_t events = 0;
  for (const Signal& s : kSignals) {
    if ((status & s.peer) != 0) msr |= s.msr;
    if (((status ^ previous) & s.peer) != 0) {
      msr |= s.delta;
      events |= s.event;
    }
  }
  if (state_ == PortState::Failed) events |= EV_ERR;
  modemStatus_ = msr;
  RFCommDev::PeerModemStatus(status);
  UpdateTransmitHold();
  RaiseEvents(events);
}

void BTCOMDev::UpdateTransmitHold() { SetTransmitHold(holdMask_ & ~modemStatus_ & 0xF0); }

nt::NTSTATUS BTCOMDev::IoctlSetBaudRate(std::uint32_t rate) {
  const bool negotiate = Locked([&] {
    baudRate_ = rate;
    const int code = BaudCode(rate);
    if (code < 0) return false;
    portSettings_.baudRate = static_cast<u8>(code);
    portSettings_.parameterMask |= kMaskBaudRate;
    return true;
  });
  return negotiate ? SetLineControl() : nt::STATUS_SUCCESS;
}

nt::NTSTATUS BTCOMDev::IoctlSetLineControl(const nt::SerialLineControl& line) {
  if (line.parity > nt::SPACE_PARITY || line.wordLength < 5 || line.wordLength > 8) {
    return nt::STATUS_INVALID_PARAMETER;
  }
  u8 stop = 0;
  if (line.stopBits == nt::STOP_BITS_2 || (line.stopBits == nt::STOP_BITS_1_5 && line.wordLength == 5)) {
    stop = kRpnMoreStopBits;
  } else if (line.stopBits != nt::STOP_BIT_1) {
    return nt::STATUS_INVALID_PARAMETER;
  }
  const u8 value = static_cast<u8>((line.wordLength - 5) | stop | ParityBits(line.parity));
  Locked([&] {
    lineControl_ = value;
    portSettings_.dataFormat = value;
    portSettings_.parameterMask |= kMaskLine;
  });
  return SetLineControl();
}

nt::SerialLineControl BTCOMDev::IoctlGetLineControl() const {
  nt::SerialLineControl line;
  line.wordLength = static_cast<std::uint8_t>((lineControl_ & 0x03) + 5);
  line.parity = (lineControl_ & 0x08) == 0 ? nt::NO_PARITY : static_cast<std::uint8_t>(((lineControl_ >> 4) & 0x03) + 1);
  if ((lineControl_ & 0x04) == 0) {
    line.stopBits = nt::STOP_BIT_1;
  } else {
    line.stopBits = line.wordLength == 5 ? nt::STOP_BITS_1_5 : nt::STOP_BITS_2;
  }
  return line;
}

nt::NTSTATUS BTCOMDev::IoctlSetHandFlow(const nt::SerialHandFlow& handFlow) {
  const bool connected = Locked([&] {
    handFlow_ = handFlow;
    holdMask_ = 0;
    if ((handFlow.controlHandShake & nt::SERIAL_CTS_HANDSHAKE) != 0) holdMask_ |= SERIAL_MSR_CTS;
    if ((handFlow.controlHandShake & nt::SERIAL_DSR_HANDSHAKE) != 0) holdMask_ |= SERIAL_MSR_DSR;
    if ((handFlow.controlHandShake & nt::SERIAL_DCD_HANDSHAKE) != 0) holdMask_ |= SERIAL_MSR_DCD;
    UpdateTransmitHold();
    u8 flow = 0;
    if ((handFlow.controlHandShake & nt::SERIAL_DTR_MASK) == nt::SERIAL_DTR_HANDSHAKE) flow |= 0x10;
    if ((handFlow.flowReplace & nt::SERIAL_RTS_MASK) == nt::SERIAL_RTS_HANDSHAKE) flow |= 0x04;
    if ((handFlow.controlHandShake & nt::SERIAL_CTS_HANDSHAKE) != 0) flow |= 0x08;
    if ((handFlow.controlHandShake & nt::SERIAL_DSR_HANDSHAKE) != 0) flow |= 0x20;
    portSettings_.flowControl = flow;
    portSettings_.parameterMask |= kMaskFlow;
    return state_ == PortState::Connected;
  });
  return connected ? SetLineControl() : nt::STATUS_SUCCESS;
}

nt::NTSTATUS BTCOMDev::SetLineControl() { return SendPortNegotiationAndWait(); }

nt::NTSTATUS BTCOMDev::SetSignal(u8 signal, bool on) {
  Locked([&] {
    dtrRts_ = on ? (dtrRts_ | signal) : (dtrRts_ & ~signal);
    const u8 bit = signal == kDtr ? kSignalRtc : kSignalRtr;
    modemControl_ = on ? (modemControl_ | bit) : (modemControl_ & ~bit);
  });
  return SendModemStatusAndWait(0);
}

nt::NTSTATUS BTCOMDev::IoctlSetDTR(bool on) {
  const nt::NTSTATUS status = SetSignal(kDtr, on);
  Locked([&] { signalsChanged_ = true; });
  return status;
}

nt::NTSTATUS BTCOMDev::IoctlSetRTS(bool on) {
  const nt::NTSTATUS status = SetSignal(kRts, on);
  Locked([&] { signalsChanged_ = true; });
  return status;
}

nt::NTSTATUS BTCOMDev::SendBreakSignal() { return SendModemStatusAndWait(0); }

// Before reporting the peer's signals, makes sure the peer has seen ours: after DTR or RTS
// changed, a test command goes over the link and its answer is awaited.
std::uint32_t BTCOMDev::IoctlGetModemStatus() {
  const bool ping = Locked([&] {
    if (!signalsChanged_ || state_ != PortState::Connected) return false;
    signalsChanged_ = false;
    return true;
  });
  if (ping) PingAndWait();
  return Locked([&] {
    u8 status = modemStatus_;
    if (state_ == PortState::Failed) status &= static_cast<u8>(~(SERIAL_MSR_DCD | SERIAL_MSR_CTS | SERIAL_MSR_DSR));
    modemStatus_ &= 0xF0;  // the deltas have been read
    return static_cast<std::uint32_t>(status);
  });
}

nt::NTSTATUS BTCOMDev::IoctlReset() {
  Locked([&] {
    baudRate_ = 115200;
    lineControl_ = 0x1A;
  });
  return nt::STATUS_SUCCESS;
}

}  // namespace driver
