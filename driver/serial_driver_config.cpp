// SerialDriver: the configuration pass over the port keys, creating and deleting port devices,
// and re-enumeration.
#include "driver/serial_driver.h"

#include <algorithm>
#include <cstdio>

#include "driver/control/c99_dev.h"
#include "driver/ports/btcom_dev.h"
#include "driver/ports/btlpt_dev.h"
#include "driver/registry_read.h"
#include "platform/registry/store.h"
#include "stack/core/uuid_helpers.h"

namespace driver {

namespace {

std::string StatusText(nt::NTSTATUS status) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%08X", static_cast<unsigned>(status));
  return text;
}

// A unit number as a port key names it: decimal digits without a leading zero (so that each
// unit has one key name), no larger than `maximum`.
std::optional<unsigned> UnitOfKeyName(const std::string& name, unsigned maximum) {
  if (name.empty() || name.size() > 3) return std::nullopt;
  if (!std::all_of(name.begin(), name.end(), [](char c) { return c >= '0' && c <= '9'; })) return std::nullopt;
  if (name.size() > 1 && name[0] == '0') return std::nullopt;
  const unsigned unit = static_cast<unsigned>(std::stoul(name));
  if (unit > maximum) return std::nullopt;
  return unit;
}

std::string PortName(bool serial, unsigned unit) { return (serial ? "COM" : "LPT") + std::to_string(unit + 1); }

// The hard-copy services (cable replacement, its print and its scan profile) are served without
// an LPT device.
bool IsHardCopyService(const std::array<std::uint8_t, 16>& uuid) {
  return UUIDsEqual16(uuid.data(), 0x1125) || UUIDsEqual16(uuid.data(), 0x1126) || UUIDsEqual16(uuid.data(), 0x1127);
}

}  // namespace

void SerialDriver::RunConfigurationPass() {
  ConfigureFolder(true);
  ConfigureFolder(false);
}

void SerialDriver::ConfigureFolder(bool serial) {
  const std::string folder = serviceKeyPath_ + (serial ? "\\Devices\\COMM" : "\\Devices\\LPT");
  registry::KeyPath key;
  if (registry::ParseNtPath(folder, key) != registry::Status::Success) return;
  std::vector<std::string> names;
  const registry::Status status = environment_.store.EnumerateSubkeys(key, names);
  if (status == registry::Status::NotFound) return;  // no ports of this kind
  if (status != registry::Status::Success) {
    Report("the port keys under " + folder + " cannot be read (" + registry::StatusText(status) + ")");
    return;
  }
  const unsigned maximum = serial ? kMaxSerialUnit : kMaxParallelUnit;
  for (const std::string& name : names) {
    const std::optional<unsigned> unit = UnitOfKeyName(name, maximum);
    if (!unit) {
      Report("the port key " + folder + "\\" + name + " does not name a unit from 0 to " + std::to_string(maximum) +
             "; no device for it");
      continue;
    }
    OnConfigure(*unit, serial);
  }
}

nt::NTSTATUS SerialDriver::OnConfigure(unsigned unit, bool serial) {
  const u8 identity = static_cast<u8>(serial ? unit + 1 : unit + 129);
  {
    std::lock_guard<std::mutex> guard(devicesMutex_);
    for (auto& device : devices_) {
      if (device->ComUnitNumber() == identity) {
        device->removalMark = false;
        return nt::STATUS_SUCCESS;
      }
    }
  }
  const DeviceContext context{driverObject_, environment_.store, *host_, portCalls_, *this, environment_.clock};
  std::unique_ptr<RFCommDev> device;
  if (serial) {
    if (unit == kControlPortUnit) {
      device = std::make_unique<C99Dev>(context);
    } else {
      device = std::make_unique<BTCOMDev>(context, unit);
    }
  } else {
    if (auto uuid = GetUUIDForDev(kParallelPortType, unit); uuid && IsHardCopyService(*uuid)) {
      Report(PortName(false, unit) + " is a hard-copy service; no LPT device for it");
      return nt::STATUS_SUCCESS;
    }
    device = std::make_unique<BTLPTDev>(context, unit);
  }
  const nt::NTSTATUS status = device->Create();
  if (!nt::NT_SUCCESS(status)) {
    // A key the port cannot use is said in the user's terms; any other failure by its status.
    const std::string why =
        !device->KeyFault().empty() ? ": " + device->KeyFault() : " (status " + StatusText(status) + ")";
    device->Delete();
    Report(PortName(serial, unit) + " is not created" + why);
    return nt::STATUS_SUCCESS;
  }
  device->initialised = true;
  deviceCreated_ = true;
  Report("created " + device->Device()->Name() + " as " + PortName(serial, unit) +
         (unit == kControlPortUnit && serial ? " (the control port)"
          : device->IsClientPort()          ? " (client port)"
                                            : " (server port)"));
  std::lock_guard<std::mutex> guard(devicesMutex_);
  devices_.insert(devices_.begin(), std::move(device));
  return nt::STATUS_SUCCESS;
}

std::optional<std::array<std::uint8_t, 16>> SerialDriver::GetUUIDForDev(int deviceType, unsigned unit) {
  registry::KeyPath key;
  if (registry::ParseNtPath(PortKeyPath(serviceKeyPath_, deviceType, unit), key) != registry::Status::Success) {
    return std::nullopt;
  }
  const auto bytes = RegistryReadBytes(environment_.store, key, "UUID");
  if (!bytes || bytes->size() != 16) return std::nullopt;
  std::array<std::uint8_t, 16> uuid{};
  std::copy(bytes->begin(), bytes->end(), uuid.begin());
  return uuid;
}

void SerialDriver::ReenumeratePorts() {
  std::lock_guard<std::mutex> configuration(configurationMutex_);
  for (RFCommDev* device : Devices()) device->removalMark = true;
  RunConfigurationPass();
  for (RFCommDev* device : Devices()) {
    if (!device->removalMark) {
      // A key that became unusable leaves the port as it was.
      if (!nt::NT_SUCCESS(device->InitFromRegistry(device->RFDeviceType())) && !device->KeyFault().empty()) {
        Report(PortName(device->RFDeviceType() == kSerialPortType, device->UnitNumber()) + " keeps its settings: " +
               device->KeyFault());
      }
    } else if (!device->IsOpen()) {
      DeleteDevice(device);
    }
  }
}

bool SerialDriver::DeleteAllDevicesButCOM99() {
  std::lock_guard<std::mutex> configuration(configurationMutex_);
  for (RFCommDev* device : Devices()) {
    if (device->ComUnitNumber() != kControlPortUnit + 1 && !device->IsOpen()) DeleteDevice(device);
  }
  return true;
}

// Takes the device out of the list, waits for any stack entry that may still be using it (the
// per-port callbacks find devices through the list, inside the stack), then deletes it.
void SerialDriver::DeleteDevice(RFCommDev* device) {
  std::unique_ptr<RFCommDev> owned;
  {
    std::lock_guard<std::mutex> guard(devicesMutex_);
    auto it = std::find_if(devices_.begin(), devices_.end(), [&](const auto& d) { return d.get() == device; });
    if (it == devices_.end()) return;
    owned = std::move(*it);
    devices_.erase(it);
  }
  host_->Enter([] {});
  const std::string name = owned->Device() != nullptr ? owned->Device()->Name() : std::string();
  const nt::NTSTATUS status = owned->Delete();
  if (!nt::NT_SUCCESS(status)) {
    // Still open: it stays, as a device without a key does until it is closed.
    Report("cannot delete " + name + " (status " + StatusText(status) + ")");
    std::lock_guard<std::mutex> guard(devicesMutex_);
    devices_.insert(devices_.begin(), std::move(owned));
    return;
  }
  Report("deleted " + name);
}

std::vector<RFCommDev*> SerialDriver::Devices() {
  std::lock_guard<std::mutex> guard(devicesMutex_);
  std::vector<RFCommDev*> all;
  for (auto& device : devices_) all.push_back(device.get());
  return all;
}

RFCommDev* SerialDriver::FindDevice(u8 comUnitNumber) {
  std::lock_guard<std::mutex> guard(devicesMutex_);
  for (auto& device : devices_) {
    if (device->ComUnitNumber() == comUnitNumber) return device.get();
  }
  return nullptr;
}

std::vector<HostPort*> SerialDriver::Ports() {
  std::lock_guard<std::mutex> guard(devicesMutex_);
  std::vector<HostPort*> all;
  for (auto& device : devices_) all.push_back(device.get());
  return all;
}

}  // namespace driver
