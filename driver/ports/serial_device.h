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

// The device-control codes served (device type 0x1B, buffered, any access).
namespace ioctl {
inline constexpr std::uint32_t SetBaudRate = nt::SerialControlCode(1);
inline constexpr std::uint32_t SetQueueSize = nt::SerialControlCode(2);
inline constexpr std::uint32_t SetLineControl = nt::SerialControlCode(3);
inline constexpr std::uint32_t SetBreakOn = nt::SerialControlCode(4);
inline constexpr std::uint32_t SetBreakOff = nt::SerialControlCode(5);
inline constexpr std::uint32_t ImmediateChar = nt::SerialControlCode(6);
inline constexpr std::uint32_t SetTimeouts = nt::SerialControlCode(7);
inline constexpr std::uint32_t GetTimeouts = nt::SerialControlCode(8);
inline constexpr std::uint32_t SetDtr = nt::SerialControlCode(9);
inline constexpr std::uint32_t ClrDtr = nt::SerialControlCode(10);
inline constexpr std::uint32_t ResetDevice = nt::SerialControlCode(11);
inline constexpr std::uint32_t SetRts = nt::SerialControlCode(12);
inline constexpr std::uint32_t ClrRts = nt::SerialControlCode(13);
inline constexpr std::uint32_t SetXoff = nt::SerialControlCode(14);
inline constexpr std::uint32_t SetXon = nt::SerialControlCode(15);
inline constexpr std::uint32_t GetWaitMask = nt::SerialControlCode(16);
inline constexpr std::uint32_t SetWaitMask = nt::SerialControlCode(17);
inline constexpr std::uint32_t WaitOnMask = nt::SerialControlCode(18);
inline constexpr std::uint32_t Purge = nt::SerialControlCode(19);
inline constexpr std::uint32_t GetBaudRate = nt::SerialControlCode(20);
inline constexpr std::uint32_t GetLineControl = nt::SerialControlCode(21);
inline constexpr std::uint32_t GetChars = nt::SerialControlCode(22);
inline constexpr std::uint32_t SetChars = nt::SerialControlCode(23);
inline constexpr std::uint32_t GetHandflow = nt::SerialControlCode(24);
inline constexpr std::uint32_t SetHandflow = nt::SerialControlCode(25);
inline constexpr std::uint32_t GetModemStatus = nt::SerialControlCode(26);
inline constexpr std::uint32_t GetCommStatus = nt::SerialControlCode(27);
inline constexpr std::uint32_t XoffCounter = nt::SerialControlCode(28);
inline constexpr std::uint32_t GetProperties = nt::SerialControlCode(29);
inline constexpr std::uint32_t GetDtrRts = nt::SerialControlCode(30);
inline constexpr std::uint32_t LsrMstInsert = nt::SerialControlCode(31);
inline constexpr std::uint32_t ConfigSize = nt::SerialControlCode(32);
inline constexpr std::uint32_t GetCommConfig = nt::SerialControlCode(33);
inline constexpr std::uint32_t SetCommConfig = nt::SerialControlCode(34);
inline constexpr std::uint32_t GetStats = nt::SerialControlCode(35);
inline constexpr std::uint32_t ClearStats = nt::SerialControlCode(36);
}  // namespace ioctl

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
