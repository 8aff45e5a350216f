// SerialDevice: the serial side of a port device - the standard serial device-control requests,
// with their buffer lengths and statuses, and what each does to the port's settings. What the
// settings mean on the RFCOMM link (port negotiation, modem status commands) is BTCOMDev's.
#pragma once

#include <cstdint>

#include "driver/ports/rfcomm_dev.h"
#include "platform/nt/serial_requests.h"

namespace driver {

// Serial modem status register bits, as an application reads them.
inline constexpr u8 SERIAL_MSR_DCTS = 0x01;
inline constexpr u8 SERIAL_MSR_DDSR = 0x02;
inline constexpr u8 SERIAL_MSR_TERI = 0x04;
inline constexpr u8 SERIAL_MSR_DDCD = 0x08;
inline constexpr u8 SERIAL_MSR_CTS = 0x10;
inline constexpr u8 SERIAL_MSR_DSR = 0x20;
inline constexpr u8 SERIAL_MSR_RI = 0x40;
inline constexpr u8 SERIAL_MSR_DCD = 0x80;

// Purge flags.
inline constexpr std::uint32_t SERIAL_PURGE_TXABORT = 0x1;
inline constexpr std::uint32_t SERIAL_PURGE_RXABORT = 0x2;
inline constexpr std::uint32_t SERIAL_PURGE_TXCLEAR = 0x4;
inline constexpr std::uint32_t SERIAL_PURGE_RXCLEAR = 0x8;

class SerialDevice : public RFCommDev {
 public:
  SerialDevice(DeviceContext context, unsigned unit) : RFCommDev(context, unit) {}

  std::uint32_t BaudRate() const { return baudRate_; }
  const nt::SerialHandFlow& HandFlow() const { return handFlow_; }

 protected:
  nt::NTSTATUS DeviceControl(nt::IoRequest& request) override;

  // ---- operations a serial port gives meaning to (the defaults only record) ----
  virtual nt::NTSTATUS IoctlSetBaudRate(std::uint32_t rate);
  virtual nt::NTSTATUS IoctlSetLineControl(const nt::SerialLineControl& line);
  virtual nt::SerialLineControl IoctlGetLineControl() const { return {}; }
  virtual nt::NTSTATUS IoctlSetHandFlow(const nt::SerialHandFlow& handFlow);
  virtual nt::NTSTATUS IoctlSetDTR(bool on);
  virtual nt::NTSTATUS IoctlSetRTS(bool on);
  virtual std::uint32_t IoctlGetDTRRTS() const { return 0; }
  virtual std::uint32_t IoctlGetModemStatus() { return 0; }
  virtual nt::NTSTATUS SendBreakSignal() { return nt::STATUS_SUCCESS; }
  virtual nt::NTSTATUS IoctlReset();
  // The device's own control codes; a serial port has none.
  virtual nt::NTSTATUS DeviceSpecificControl(nt::IoRequest& request);

  std::uint32_t baudRate_ = 115200;
  nt::SerialHandFlow handFlow_{nt::SERIAL_DTR_CONTROL, nt::SERIAL_RTS_CONTROL, 0, 0};

 private:
  nt::NTSTATUS IoctlPurge(std::uint32_t flags);
  nt::NTSTATUS IoctlSetQueueSize(std::uint32_t inSize);
  void PutProperties(nt::IoRequest& request);
  void PutCommStatus(nt::IoRequest& request);
};

}  // namespace driver
