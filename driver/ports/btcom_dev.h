// BTCOMDev: a virtual serial port COM(n+1), device "\Device\BTSerial<n>", listed in the device
// map's SERIALCOMM key. Its serial settings mean something on the RFCOMM link: line settings,
// baud rate and hand-flow become port negotiation, DTR, RTS and break become modem status
// commands, and the peer's modem status becomes the port's modem status register, its transmit
// hold and its wait-mask events.
#pragma once

#include "driver/ports/serial_device.h"

namespace driver {

class BTCOMDev : public SerialDevice {
 public:
  BTCOMDev(DeviceContext context, unsigned unit);
  int RFDeviceType() const override { return kSerialPortType; }
  u8 ComUnitNumber() const override { return static_cast<u8>(unit_ + 1); }

  // The line control byte (RFCOMM layout) and the modem status register as the application
  // sees them; inside the stack.
  u8 LineControlByte() const { return lineControl_; }
  u8 ModemStatusRegister() const { return modemStatus_; }

 protected:
  Names PortNames() const override;
  bool ReconnectsForWrite() const override;
  void PeerModemStatus(u8 status) override;

  nt::NTSTATUS IoctlSetBaudRate(std::uint32_t rate) override;
  nt::NTSTATUS IoctlSetLineControl(const nt::SerialLineControl& line) override;
  nt::SerialLineControl IoctlGetLineControl() const override;
  nt::NTSTATUS IoctlSetHandFlow(const nt::SerialHandFlow& handFlow) override;
  nt::NTSTATUS IoctlSetDTR(bool on) override;
  nt::NTSTATUS IoctlSetRTS(bool on) override;
  std::uint32_t IoctlGetDTRRTS() const override { return dtrRts_; }
  std::uint32_t IoctlGetModemStatus() override;
  nt::NTSTATUS SendBreakSignal() override;
  nt::NTSTATUS IoctlReset() override;

  // Sends the port settings to the peer (unless the port key forbids it) and waits for the
  // acknowledgement.
  nt::NTSTATUS SetLineControl();
  // Changes DTR (bit 0) or RTS (bit 1) and tells the peer.
  nt::NTSTATUS SetSignal(u8 signal, bool on);

 private:
  void UpdateTransmitHold();

  u8 lineControl_ = 0x1A;  // 7 data bits, even parity, 1 stop bit
  u8 dtrRts_ = 0x3;        // bit 0 DTR, bit 1 RTS
  u8 modemStatus_ = 0;     // serial modem status register
  bool signalsChanged_ = false;
};

}  // namespace driver
