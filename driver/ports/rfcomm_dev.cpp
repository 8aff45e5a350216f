#include "driver/ports/rfcomm_dev.h"

#include <algorithm>

#include "driver/host/driver_host.h"
#include "driver/ports/port_key_fault.h"
#include "driver/registry_read.h"
#include "platform/nt/device_map.h"
#include "platform/nt/driver_object.h"
#include "platform/nt/object_name_space.h"
#include "platform/nt/registry_nt_status.h"
#include "platform/registry/store.h"
#include "platform/nt/dispatcher.h"

namespace driver {

namespace {

// The system's list of serial and parallel ports with their default settings.
constexpr const char* kPortsKey = "\\Registry\\Machine\\Software\\Microsoft\\Windows NT\\CurrentVersion\\Ports";

}  // namespace

std::string PortKeyPath(const std::string& serviceKeyPath, int deviceType, unsigned unit) {
  return serviceKeyPath + (deviceType == kParallelPortType ? "\\Devices\\LPT\\" : "\\Devices\\COMM\\") +
         std::to_string(unit);
}

RFCommDev::RFCommDev(DeviceContext context, unsigned unit)
    : context_(context),
      unit_(unit),
      readTotalTimer_(context.host.Dispatcher(), [this] { Locked([&] { ReadTotalExpired(); }); }, context.clock),
      intervalTimer_(context.host.Dispatcher(), [this] { Locked([&] { IntervalCheck(); }); }, context.clock),
      writeTotalTimer_(context.host.Dispatcher(), [this] { Locked([&] { WriteTimerExpired(); }); }, context.clock) {
  nt::Dispatcher& dispatcher = context.host.Dispatcher();
  readQueue_ = std::make_unique<nt::DeviceQueue>(dispatcher, [this](nt::IoRequest& r) { Locked([&] { StartRead(r); }); });
  writeQueue_ =
      std::make_unique<nt::DeviceQueue>(dispatcher, [this](nt::IoRequest& r) { Locked([&] { StartWrite(r); }); });
  waitQueue_ =
      std::make_unique<nt::DeviceQueue>(dispatcher, [this](nt::IoRequest& r) { Locked([&] { StartWaitRequest(r); }); });
}

// The queues go first: their destructors end what waits and wait for their start routines,
// which use the rest of the device.
RFCommDev::~RFCommDev() {
  readTotalTimer_.Cancel();
  intervalTimer_.Cancel();
  writeTotalTimer_.Cancel();
  waitQueue_.reset();
  writeQueue_.reset();
  readQueue_.reset();
  context_.host.Dispatcher().Drain();
}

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
  keyFault_.clear();
  registry::KeyPath key;
  const std::string path = PortKeyPath(context_.host.ServiceKeyPath(), deviceType, unit_);
  if (registry::ParseNtPath(path, key) != registry::Status::Success) {
    keyFault_ = "its key path " + path + " is not a registry path";
    return STATUS_ILL_FORMED_SERVICE_ENTRY;
  }
  registry::Store& store = context_.store;

  // The four values a port cannot do without, in this order; the first one missing or of the
  // wrong length ends the read, and the user is told what is wrong with it.
  const auto refuse = [&](const RequiredPortValue& value) {
    keyFault_ = RequiredValueFault(store, key, value);
    return STATUS_ILL_FORMED_SERVICE_ENTRY;
  };
  u8 scn = 0, psrMode = 0, psMode = 0;
  u16 psm = 0;
  if (!nt::NT_SUCCESS(RegistryReadU8(store, key, kPortKeySCN.name, scn))) return refuse(kPortKeySCN);
  if (!nt::NT_SUCCESS(RegistryReadU8(store, key, kPortKeyPSRMode.name, psrMode))) return refuse(kPortKeyPSRMode);
  if (!nt::NT_SUCCESS(RegistryReadU8(store, key, kPortKeyPSMode.name, psMode))) return refuse(kPortKeyPSMode);
  if (!nt::NT_SUCCESS(RegistryReadU16(store, key, kPortKeyPSM.name, psm))) return refuse(kPortKeyPSM);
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

bool RFCommDev::AcceptsConnectionsOn(u16 psm) const { return !clientPort_ && IsOpen() && psm_ == psm; }

bool RFCommDev::IsConnectingTo(const BD_ADDR& address) const {
  return clientPort_ && state_ == PortState::Connecting && std::equal(peerAddress_.octet, peerAddress_.octet + 6, address.octet);
}

bool RFCommDev::IsOpen() const { return openCount_ > 0; }

int RFCommDev::ReportedState() const {
  switch (state_) {
    case PortState::NotConnected: return IsOpen() ? 4 : 0;
    case PortState::Connecting: return 1;
    case PortState::Connected: return 2;
    case PortState::Idle:
    case PortState::Failed: return 5;
    case PortState::Closing: return 3;
  }
  return 0;
}

bool RFCommDev::CanPowerDown() const {
  return IsControlPort() || state_ == PortState::NotConnected || state_ == PortState::Idle ||
         state_ == PortState::Closing || state_ == PortState::Failed;
}

// The peer asks for the settings: it hears every parameter, while the marks of what changed
// since the last negotiation stay for the next one.
void RFCommDev::GetRPS(TRPS* settings) {
  constexpr u16 kAllParameters = 0x3F7F;
  if (settings == nullptr) return;
  *settings = portSettings_;
  settings->parameterMask = kAllParameters;
}

void RFCommDev::InvalidateSDPRecords() {
  if (localServiceRecord_ != 0) context_.stack.SetServiceRecordValid(localServiceRecord_, false);
}

void RFCommDev::RemoveSDPRecords() {
  Locked([&] {
    if (localServiceRecord_ == 0) return;
    if (context_.host.Started()) context_.stack.DeleteServiceRecord(localServiceRecord_);
    localServiceRecord_ = 0;
  });
}

void RFCommDev::AddSDPRecords() {
  if (localServiceRecord_ != 0 || IsControlPort() || clientPort_) return;
  localServiceRecord_ = context_.stack.AddServiceRecord(uuid_, serverChannel_,
                                                        serviceName_ ? serviceName_->c_str() : nullptr);
}

void RFCommDev::ValidateSDPRecords() {
  if (localServiceRecord_ != 0) context_.stack.SetServiceRecordValid(localServiceRecord_, true);
}

}  // namespace driver
