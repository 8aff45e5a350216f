// DriverHost: the virtual COMM layer's per-port callbacks, each handed to the port device whose
// identity it names; without such a device the callback does nothing. The connections and the
// peer's settings are told to the verbose account first.
#include "driver/host/driver_host.h"

namespace driver {

HostPort* DriverHost::FindPort(u8 identity) {
  if (ports_ == nullptr) return nullptr;
  for (HostPort* port : ports_->Ports()) {
    if (port->ComUnitNumber() == identity) return port;
  }
  return nullptr;
}

void DriverHost::HsSetMSC(u8 identity, u8 status, u8 breakSignal) {
  events_.ModemStatusReceived(identity, status, breakSignal);
  if (HostPort* port = FindPort(identity)) port->ModemStatusChanged(status);
}

u8 DriverHost::HsGetLineStatus(u8 identity) {
  HostPort* port = FindPort(identity);
  return port != nullptr ? port->GetBtModemControl() : 0;
}

// Port settings the peer asks for are not applied to the port.
void DriverHost::HsSetRPN(u8 identity, const TRPS* requested, TRPS* /*reply*/) {
  if (requested != nullptr) events_.PortSettingsReceived(identity, *requested);
}

void DriverHost::HsSetRLS(u8 identity, u8 lineStatus) {
  events_.LineStatusReceived(identity, lineStatus);
  if (HostPort* port = FindPort(identity)) port->SetRLS(lineStatus);
}

void DriverHost::HsGetRPS(u8 identity, TRPS* settings) {
  if (HostPort* port = FindPort(identity)) port->GetRPS(settings);
}

void DriverHost::HsConCompleted(u8 identity) {
  events_.PortConnected(identity);
  if (HostPort* port = FindPort(identity)) port->ConCompleted();
}

void DriverHost::HsConFailed(u8 identity, int reason) {
  if (events_.Wanted()) events_.PortConnectionFailed(identity, reason, portTarget ? portTarget(identity) : PortTarget{});
  if (HostPort* port = FindPort(identity)) port->ConFailed(reason);
}

void DriverHost::HsDisconnection(u8 identity, int reason, const BD_ADDR* address) {
  events_.PortDisconnected(identity, reason, address);
  if (HostPort* port = FindPort(identity)) port->Disconnection(reason, address);
}

void DriverHost::HsWriteDone(u8 identity) {
  if (HostPort* port = FindPort(identity)) port->BtWriteCompleted();
}

void DriverHost::HsRFCOMMCommandAcknowledged(u8 identity, u8 command) {
  events_.PortCommandAcknowledged(identity, command);
  if (HostPort* port = FindPort(identity)) port->BtRFCOMMCommandAcknowledged();
}

bool DriverHost::HsReadAvailable(u8 identity, const u8* data, u16 length) {
  if (ports_ == nullptr || !ports_->Started()) return false;
  HostPort* port = FindPort(identity);
  if (port == nullptr || !port->IsOpen()) return false;
  port->BtReadAvailable(data, length);
  return true;
}

}  // namespace driver
