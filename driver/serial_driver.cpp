// SerialDriver: load, unload and the security settings.
#include "driver/serial_driver.h"

#include <cstdio>

#include "driver/host/connection_cause.h"
#include "platform/host/address_text.h"
#include "platform/nt/registry_nt_status.h"
#include "platform/registry/store.h"
#include "stack/hci/hci_events.h"

namespace driver {

namespace {

// The requests a port device serves; each goes to the device it is addressed to.
constexpr nt::MajorFunction kServedRequests[] = {
    nt::IRP_MJ_CREATE,          nt::IRP_MJ_CLOSE,          nt::IRP_MJ_READ,
    nt::IRP_MJ_WRITE,           nt::IRP_MJ_QUERY_INFORMATION, nt::IRP_MJ_SET_INFORMATION,
    nt::IRP_MJ_FLUSH_BUFFERS,   nt::IRP_MJ_DEVICE_CONTROL, nt::IRP_MJ_CLEANUP,
};

}  // namespace

// Members are initialised in the order the class declares them, so environment_ is ready before
// driverObject_ uses its names, and registryPath is read before it is moved. The host is made in
// the body because serviceKeyPath_, which it needs, is declared after host_.
SerialDriver::SerialDriver(DriverEnvironment environment, std::string registryPath)
    : environment_(std::move(environment)),
      driverObject_(environment_.names, registryPath),
      serviceKeyPath_(std::move(registryPath)) {
  host_ = std::make_unique<DriverHost>(environment_.dispatcher, environment_.store, serviceKeyPath_, environment_.clock);
  host_->SetRadioTimings(environment_.radioTimings);
  host_->SetPortDirectory(this);
  host_->SetReport([this](const std::string& line) { Report(line); });
  host_->SetEvents(environment_.events);
  // Looks a port up by identity, which is unit + 1 for serial ports and unit + 129 for parallel
  // ones: key COMM\3 is identity 4, LPT\0 is 129. An unknown identity gives a default PortTarget.
  // The pointer is used after FindDevice has released devicesMutex_; DeleteDevice allows for that
  // by entering the host between unlisting a device and deleting it.
  host_->portTarget = [this](u8 identity) {
    PortTarget target;
    if (RFCommDev* device = FindDevice(identity)) {
      if (device->IsClientPort()) target.peer = device->PeerAddress();
      target.serverChannel = device->ServerChannel();
    }
    return target;
  };
  host_->onPingAnswered = [this] {
    // The lock is held across the calls, so PingMayBeAnswered must not come back to Devices,
    // FindDevice or Ports: the mutex is not recursive.
    std::lock_guard<std::mutex> guard(devicesMutex_);
    for (auto& device : devices_) device->PingMayBeAnswered();
  };
}

SerialDriver::~SerialDriver() {
  // If the driver was unloaded before, this returns at once, and ReleaseAll then tries again to
  // delete devices that were still open at that time.
  Unload();
  ReleaseAll();
}

void SerialDriver::Report(const std::string& line) const {
  // The callback gets the bare line; the prefix is added only on the fallback to standard error.
  if (environment_.report) {
    environment_.report(line);
  } else {
    std::fprintf(stderr, "quenby: %s\n", line.c_str());
  }
}

// The order matters: the service key is read before the radio opens so that the host already has
// its settings, and the port devices come last. Failures after the radio step go through
// ReleaseAll, and started_ is set only when everything has succeeded.
nt::NTSTATUS SerialDriver::DriverEntry() {
  // 1. Dispatch entries and the unload entry.
  for (nt::MajorFunction major : kServedRequests) {
    driverObject_.SetMajorFunction(major, [this](nt::DeviceObject& device, nt::IoRequest& request) {
      return DispatchToDevice(device, request);
    });
  }
  driverObject_.SetUnload([this](nt::DriverObject&) { Unload(); });

  // 3. The service key's values.
  if (serviceKeyPath_.size() > kMaxServiceKeyPathLength) {
    Report("the service key path is longer than " + std::to_string(kMaxServiceKeyPathLength) +
           " characters; the driver does not load");
    // Nothing has been started yet, so there is nothing to release.
    return nt::STATUS_DEVICE_NOT_CONNECTED;
  }
  ReadServiceKey();

  // 4. The radio.
  std::string reason;
  if (!nt::NT_SUCCESS(host_->OpenRadio(&reason))) {
    Report(reason + "; the driver does not load");
    ReleaseAll();
    return nt::STATUS_DEVICE_NOT_CONNECTED;
  }
  Report("radio opened on " + host_->RadioEndpoint() + ControllerText());

  // 5. The registry thread.
  host_->StartRegistryThread();

  // 6. The port devices.
  deviceCreated_ = false;
  // OnConfigure sets deviceCreated_ for each device it really creates. It returns success for a
  // port it refuses or a hard-copy service too, so the flag, not a status, tells whether the load
  // produced anything.
  RunConfigurationPass();

  // 7.
  if (!deviceCreated_) {
    Report("no port key produced a device; the driver does not load");
    ReleaseAll();
    return nt::STATUS_DEVICE_NOT_CONNECTED;
  }
  started_.store(true);
  return nt::STATUS_SUCCESS;
}

void SerialDriver::ReadServiceKey() {
  registry::KeyPath key;
  if (registry::ParseNtPath(serviceKeyPath_, key) != registry::Status::Success) {
    Report("the service key path " + serviceKeyPath_ + " is not a registry path");
    return;
  }
  registry::Store& store = environment_.store;
  // A missing value is normal and passes without a report; any other failure is reported and
  // replaced by the fallback, so one bad value does not stop the load.
  const auto readDword = [&](const char* name, std::uint32_t fallback) {
    std::uint32_t number = fallback;
    const registry::Status status = store.GetDword(key, name, number);
    if (status != registry::Status::Success && status != registry::Status::NotFound) {
      Report(std::string("the value ") + name + " is unusable (" + registry::StatusText(status) + "); using " +
             std::to_string(fallback));
      return fallback;
    }
    return number;
  };
  host_->SetSecurityModeWord(readDword("BT_SECURITY", 0));
  host_->SetForceMaster(readDword("ForceBeingMaster", 0) != 0);
  host_->SetLowerPortNumber(readDword("LowerCOMM", 3));
  std::string pin;
  // An absent, unreadable or empty PIN leaves the host without one from the registry, and nothing
  // is reported.
  if (store.GetString(key, "PIN", pin) == registry::Status::Success && !pin.empty()) {
    if (pin.size() > kMaxServerPinLength) {
      Report("the stored PIN is longer than " + std::to_string(kMaxServerPinLength) +
             " characters; only its first " + std::to_string(kMaxServerPinLength) + " are used");
    }
    host_->LoadServerPIN(pin);
  }
}

void SerialDriver::Unload() {
  // The exchange lets one caller through, whether the system's unload entry or the destructor
  // comes first. The flag is never cleared, and from here on OnDeviceOpen refuses, so a late port
  // open cannot bring the radio back while it is taken down.
  if (unloading_.exchange(true)) return;
  started_.store(false);
  host_->CloseRadio();
  host_->StopRegistryThread();
  host_->Stop();
  ReleaseAll();
}

// What load started, taken down again: the radio, the registry thread, the port devices.
void SerialDriver::ReleaseAll() {
  host_->CloseRadio();
  host_->StopRegistryThread();
  // Works on a copy of the list, because DeleteDevice locks devicesMutex_ and erases from
  // devices_. A device that refuses deletion is put back, so the list may not be empty afterwards.
  std::vector<RFCommDev*> all = Devices();
  for (RFCommDev* device : all) DeleteDevice(device);
}

nt::NTSTATUS SerialDriver::DispatchToDevice(nt::DeviceObject& device, nt::IoRequest& request) {
  RFCommDev* port = device.ExtensionAs<RFCommDev>();
  // OnConfigure sets initialised only after Create has succeeded; a request that arrives earlier
  // is refused here.
  if (port == nullptr || !port->initialised) {
    request.status = nt::STATUS_DEVICE_NOT_CONNECTED;
    return request.status;
  }
  return port->Dispatch(request);
}

// ---- the radio as the ports use it ----

nt::NTSTATUS SerialDriver::OnDeviceOpen() {
  if (unloading_.load()) return nt::STATUS_DEVICE_NOT_CONNECTED;
  // The usual case when another port is already open: the radio is shared and stays as it is.
  if (host_->RadioOpen()) return nt::STATUS_SUCCESS;
  std::string reason;
  const nt::NTSTATUS status = host_->OpenRadio(&reason);
  if (!nt::NT_SUCCESS(status)) {
    Report(reason + "; the port's open fails");
  } else {
    // A radio opened anew may be another controller with another address (an emulator's is).
    Report("radio opened again on " + host_->RadioEndpoint() + ControllerText());
  }
  return status;
}

std::string SerialDriver::ControllerText() {
  BD_ADDR local{};
  // The stack is queried inside Enter, as elsewhere in this class. The call may find no address
  // yet, which the text then says.
  const bool known = host_->Enter([&] { return HcGetLocalBD_ADDR(&local); });
  return known ? ", controller " + host::AddressText(local) : ", controller address not known yet";
}

void SerialDriver::OnDeviceClose() {
  // The radio closes with the last open port; the check before the report avoids announcing the
  // closing of a radio that is already closed.
  if (NumOpenComs() > 0) return;
  if (host_->RadioOpen()) Report("no port is open; closing the radio");
  host_->CloseRadio();
}

int SerialDriver::NumOpenComs() {
  int open = 0;
  // Devices returns a copy, so devicesMutex_ is not held while the ports are asked.
  for (RFCommDev* device : Devices()) {
    if (device->IsOpen()) ++open;
  }
  return open;
}

void SerialDriver::ConnectionEvent(int message, const BD_ADDR& address, int reason) {
  // Any message other than kMessageConnectionFailed is worded as a lost link.
  const char* what = message == kMessageConnectionFailed ? "a connection to " : "the link to ";
  const char* how = message == kMessageConnectionFailed ? " failed: " : " was lost: ";
  Report(what + host::AddressText(address) + how + ConnectionCause(reason));
}

void SerialDriver::OwnAddressRefused(const std::string& portName, const BD_ADDR& address) {
  Report(portName + "'s remote address " + host::AddressText(address) +
         " is this radio's own address; the port cannot connect to itself (give its BD_ADDR another device's address)");
}

// ---- security settings ----

void SerialDriver::UpdateSecuritySettings() {
  registry::KeyPath key;
  if (registry::ParseNtPath(serviceKeyPath_, key) != registry::Status::Success) return;
  std::uint32_t number = 0;
  // Unlike at load, a value that is missing or unreadable leaves the current setting alone instead
  // of going back to a default.
  if (environment_.store.GetDword(key, "BT_SECURITY", number) == registry::Status::Success) {
    host_->SetSecurityModeWord(number);
  }
  if (environment_.store.GetDword(key, "ForceBeingMaster", number) == registry::Status::Success) {
    host_->SetForceMaster(number != 0);
  }
  if (environment_.store.GetDword(key, "TryBeingMaster", number) == registry::Status::Success) {
    tryMaster_.store(number != 0);
  }
  const bool force = host_->ForceMaster();
  const bool tryMaster = tryMaster_.load();
  // Before the stack has started there is nothing to hand the flags to; the host and tryMaster_
  // keep them.
  if (host_->Started()) {
    host_->Enter([&] {
      HcSetForceBeingMaster(force);
      HcSetTryBeingMaster(tryMaster);
    });
  }
}

nt::NTSTATUS SerialDriver::SetSecurityMode(std::uint32_t mode) {
  // The mode takes effect in the host first and is then stored. The returned status covers only
  // the storing, so after a failure the new mode still holds in the host but is not in the
  // registry.
  host_->SetSecurityModeWord(mode);
  registry::KeyPath key;
  registry::Status status = registry::ParseNtPath(serviceKeyPath_, key);
  if (status == registry::Status::Success) status = environment_.store.SetDword(key, "BT_SECURITY", mode);
  return nt::StatusFromRegistry(status);
}

}  // namespace driver
