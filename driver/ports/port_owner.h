// What a port device needs of its driver beyond the stack: the radio opened for an open and
// closed after the last close, the security settings read afresh at each open, and the
// connection events the monitor is told of.
#pragma once

#include <string>

#include "platform/nt/nt_status.h"
#include "stack/core/bt_types.h"

namespace driver {

// Messages for the monitor about a port's connection.
inline constexpr int kMessageConnectionFailed = 1;     // a client port could not connect
inline constexpr int kMessageSerialLinkLost = 2;       // a serial port's link was lost
inline constexpr int kMessageParallelLinkLost = 3;     // a parallel port's link was lost

class PortOwner {
 public:
  virtual ~PortOwner() = default;
  // Opens the radio when it is closed. Not inside the stack.
  virtual nt::NTSTATUS OnDeviceOpen() = 0;
  // Closes the radio when no port is open any more. Not inside the stack.
  virtual void OnDeviceClose() = 0;
  virtual void UpdateSecuritySettings() = 0;
  // A connection failed or a link was lost; `reason` is the stack's (the virtual COMM layer
  // passes on RFCOMM's, L2CAP's or the controller's) or kReasonRadioLost. Inside the stack:
  // record and pass on, never wait.
  virtual void ConnectionEvent(int message, const BD_ADDR& address, int reason) = 0;
  // The client port `portName` did not connect: its remote address is the radio's own, and a
  // port cannot connect to its own radio. Inside the stack: record and pass on, never wait.
  virtual void OwnAddressRefused(const std::string& portName, const BD_ADDR& address) = 0;
};

}  // namespace driver
