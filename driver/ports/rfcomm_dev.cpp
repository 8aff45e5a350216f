#include "driver/ports/rfcomm_dev.h"

#include <algorithm>

#include "driver/host/driver_host.h"
#include "driver/registry_read.h"
#include "platform/nt/device_map.h"
#include "platform/nt/driver_object.h"
#include "platform/nt/object_name_space.h"
#include "platform/nt/registry_nt_status.h"
#include "platform/registry/store.h"
#include "stack/sdp/sdp_database.h"

namespace driver {

namespace {

// The system's list of serial and parallel ports with their default settings.
constexpr const char* kPortsKey = "\\Registry\\Machine\\Software\\Microsoft\\Windows NT\\CurrentVersion\\Ports";

}  // namespace

std::string PortKeyPath(const std::string& serviceKeyPath, int deviceType, unsigned unit) {
  return serviceKeyPath + (deviceType == kParallelPortType ? "\\Devices\\LPT\\" : "\\Devices\\COMM\\") +
         std::to_string(unit);
}

RFCommDev::RFCommDev(DeviceContext context, unsigned unit) : context_(context), unit_(unit) {}

RFCommDev::~RFCommDev() = default;

nt::NTSTATUS RFCommDev::Create() {
  const Names names = PortNames();
  nt::DeviceObject* device = nullptr;
  nt::NTSTATUS status = context_.driver.CreateDevice(
      nt::DeviceSettings{names.device, names.type, true, nt::DO_BUFFERED_IO}, device);
  if (!nt::NT_SUCCESS(status)) return status;
  device_ = device;
  device_->SetExtension(this);
  if (!names.deviceMap.empty()) {
    status = nt::WriteDeviceMapEntry(context_.store, names.deviceMap, names.deviceMapValue, names.portName);
    if (!nt::NT_SUCCESS(status)) return status;
    deviceMap_ = names.deviceMap;
    deviceMapValue_ = names.deviceMapValue;
  }
  status = context_.driver.Names().CreateSymbolicLink(names.link, names.device);
  if (!nt::NT_SUCCESS(status)) return status;
  linkName_ = names.link;
  status = InitFromRegistry(RFDeviceType());
  if (!nt::NT_SUCCESS(status)) return status;
  if (clientPort_ && !names.portsValue.empty()) WritePortsEntry(names);
  return nt::STATUS_SUCCESS;
}

// A client port appears in the system's list of ports, unless an entry of that name is there as
// a string already (the user may have changed its settings).
nt::NTSTATUS RFCommDev::WritePortsEntry(const Names& names) {
  registry::KeyPath key;
  if (registry::ParseNtPath(kPortsKey, key) != registry::Status::Success) return nt::STATUS_UNSUCCESSFUL;
  registry::Value existing;
  if (context_.store.GetValue(key, names.portsValue, existing) == registry::Status::Success &&
      existing.type == registry::ValueType::String) {
    return nt::STATUS_SUCCESS;
  }
  registry::Status status = context_.store.CreateKey(key);
  if (status == registry::Status::Success) status = context_.store.SetString(key, names.portsValue, names.portsData);
  return nt::StatusFromRegistry(status);
}

nt::NTSTATUS RFCommDev::Delete() {
  if (device_ != nullptr && device_->OpenHandles() > 0) return nt::STATUS_DEVICE_BUSY;
  RemoveSDPRecords();
  if (!linkName_.empty()) {
    context_.driver.Names().DeleteSymbolicLink(linkName_);
    linkName_.clear();
  }
  if (!deviceMap_.empty()) {
    nt::DeleteDeviceMapEntry(context_.store, deviceMap_, deviceMapValue_);
    deviceMap_.clear();
  }
  uuid_.clear();
  serviceName_.reset();
  if (device_ != nullptr) {
    const nt::NTSTATUS status = context_.driver.DeleteDevice(*device_);
    if (!nt::NT_SUCCESS(status)) return status;
    device_ = nullptr;
  }
  return nt::STATUS_SUCCESS;
}

nt::NTSTATUS RFCommDev::InitFromRegistry(int deviceType) {
  registry::KeyPath key;
  const std::string path = PortKeyPath(context_.host.ServiceKeyPath(), deviceType, unit_);
  if (registry::ParseNtPath(path, key) != registry::Status::Success) return STATUS_ILL_FORMED_SERVICE_ENTRY;
  registry::Store& store = context_.store;

  // The four values a port cannot do without, in this order; the first one missing or of the
  // wrong length ends the read.
  u8 scn = 0, psrMode = 0, psMode = 0;
  u16 psm = 0;
  if (!nt::NT_SUCCESS(RegistryReadU8(store, key, "SCN", scn)) ||
      !nt::NT_SUCCESS(RegistryReadU8(store, key, "PSRMode", psrMode)) ||
      !nt::NT_SUCCESS(RegistryReadU8(store, key, "PSMode", psMode)) ||
      !nt::NT_SUCCESS(RegistryReadU16(store, key, "PSM", psm))) {
    return STATUS_ILL_FORMED_SERVICE_ENTRY;
  }
  serverChannel_ = scn;
  pageScanRepetitionMode_ = psrMode;
  pageScanMode_ = psMode;
  psm_ = psm;

  // Optional values: one missing or of the wrong length leaves what the port had.
  RegistryReadU32(store, key, "Security", security_);
  RegistryReadU8(store, key, "DontSendRPN", dontSendRpn_);
  RegistryReadU32(store, key, "MinConnectionDuration", minConnectionDuration_);

  // The address is stored most significant octet first; a port with a real address is a client
  // port from then on (until the driver restarts).
  if (auto address = RegistryReadBytes(store, key, "BD_ADDR"); address && address->size() == 6) {
    BD_ADDR peer{};
    std::reverse_copy(address->begin(), address->end(), peer.octet);
    const bool real = std::any_of(address->begin(), address->end(), [](std::uint8_t octet) { return octet != 0xFF; });
    if (real) {
      peerAddress_ = peer;
      clientPort_ = true;
    }
  }

  if (auto uuid = RegistryReadBytes(store, key, "UUID")) {
    uuid_ = std::move(*uuid);
  } else {
    uuid_.clear();
  }
  serviceName_ = RegistryReadString(store, key, "ServiceName");
  return nt::STATUS_SUCCESS;
}

nt::NTSTATUS RFCommDev::Dispatch(nt::IoRequest& request) {
  request.status = nt::STATUS_NOT_IMPLEMENTED;
  request.information = 0;
  return request.status;
}

bool RFCommDev::AcceptsConnectionsOn(u16 psm) const { return !clientPort_ && IsOpen() && psm_ == psm; }

// No port connects yet: opening a port is not served.
bool RFCommDev::IsConnectingTo(const BD_ADDR& /*address*/) const { return false; }

bool RFCommDev::IsOpen() const { return device_ != nullptr && device_->OpenHandles() > 0; }

void RFCommDev::ModemStatusChanged(u8 status) { peerModemStatus_ = status; }

void RFCommDev::SetRLS(u8 lineStatus) { lineStatus_ = lineStatus; }

void RFCommDev::GetRPS(TRPS* settings) {
  if (settings != nullptr) *settings = portSettings_;
}

void RFCommDev::InvalidateSDPRecords() {
  if (localServiceRecord_ != 0) SdSetInvalid(localServiceRecord_);
}

void RFCommDev::RemoveSDPRecords() {
  if (localServiceRecord_ == 0) return;
  const u32 record = localServiceRecord_;
  localServiceRecord_ = 0;
  if (context_.host.Started()) context_.host.Enter([&] { SdDeleteSR(record); });
}

}  // namespace driver
