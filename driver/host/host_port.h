// What the host services need of the port devices, without knowing their classes: the stack's
// per-port callbacks find a port by its identity (ComUnitNumber) and hand it the event; the
// connection policy and the PIN rules ask every port whether it serves a PSM or is connecting
// to a device. The driver lists its ports through a PortDirectory.
//
// Everything here is called inside the stack, with the stack lock held.
#pragma once

#include <vector>

#include "stack/core/bt_types.h"

struct TRPS;

namespace driver {

// The reason a port gives when its connection ended without a word from the stack: the radio
// was lost. The stack's own reasons are never negative.
inline constexpr int kReasonRadioLost = -1;

class HostPort {
 public:
  virtual ~HostPort() = default;

  // The port identity the virtual COMM layer addresses it by: 1..99 serial, 129.. parallel.
  virtual u8 ComUnitNumber() const = 0;
  // A server port (no remote address) that an application has open, serving `psm`: a remote
  // device's connection to `psm` is for it.
  virtual bool AcceptsConnectionsOn(u16 psm) const = 0;
  // A client port now connecting (connection state 1) to `address`.
  virtual bool IsConnectingTo(const BD_ADDR& address) const = 0;
  // Whether an application has the port open: received data is taken only then.
  virtual bool IsOpen() const = 0;

  // The virtual COMM layer's events for this port.
  virtual void ModemStatusChanged(u8 status) = 0;
  virtual u8 GetBtModemControl() = 0;
  virtual void SetRLS(u8 lineStatus) = 0;
  virtual void GetRPS(TRPS* settings) = 0;
  virtual void ConCompleted() = 0;
  virtual void ConFailed(int reason) = 0;
  virtual void Disconnection(int reason, const BD_ADDR* address) = 0;
  virtual void BtWriteCompleted() = 0;
  virtual void BtRFCOMMCommandAcknowledged() = 0;
  virtual void BtReadAvailable(const u8* data, u16 length) = 0;
  // The radio was lost (its line failed or the controller stopped answering) and is being
  // closed: whatever waits on the port's connection ends now, as when its link is lost.
  virtual void RadioLost() = 0;

  // The radio is closing: the port's local service record is no longer valid.
  virtual void InvalidateSDPRecords() = 0;
};

class PortDirectory {
 public:
  virtual ~PortDirectory() = default;
  // Every port device, in the order of the driver's device list.
  virtual std::vector<HostPort*> Ports() = 0;
  // Whether start-up created a port device yet: until then received data is refused.
  virtual bool Started() const = 0;
};

// The questions the host services put to the user through the monitor. Each is asked inside the
// stack; the answer comes back later through the control port.
class MonitorQuestions {
 public:
  virtual ~MonitorQuestions() = default;
  // Which PIN to use for pairing with `address` (response 1008).
  virtual void AskPin(const BD_ADDR& address) = 0;
  // Whether `address` may use the service on `psm` (response 1009).
  virtual void AskAuthorization(const BD_ADDR& address, u16 psm) = 0;
};

}  // namespace driver
