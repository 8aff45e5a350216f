// RFCommDev: what every port device shares (serial ports, parallel ports, the control port).
// A port device is made from its port key: the unit number n names the key (a subkey of
// Devices\COMM or Devices\LPT under the service key) and the device's names; the key's values
// say which service of which device the port reaches (a client port) or which local service it
// offers (a server port).
//
// Life: Create makes the device object, its device map entry and its symbolic link, and reads
// the port key; Delete takes them away again in the reverse order of their importance (local
// service record, link, device map value, the kept UUID and name, the device object).
//
// The devices do not serve requests yet: every request is refused with STATUS_NOT_IMPLEMENTED,
// so nothing can open a port, and the stack's per-port callbacks find no connection to act on.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "driver/host/host_port.h"
#include "platform/nt/device_object.h"
#include "platform/nt/io_request.h"
#include "platform/nt/nt_status.h"
#include "platform/registry/key_path.h"
#include "stack/rfcomm/rfcomm.h"

namespace nt {
class DriverObject;
}
namespace registry {
class Store;
}

namespace driver {

class DriverHost;

// RFDeviceType: which port key folder a device reads.
inline constexpr int kSerialPortType = 0;    // Devices\COMM (and the control port)
inline constexpr int kParallelPortType = 1;  // Devices\LPT

// The port key of unit `unit`: <service key>\Devices\COMM\<unit> or ...\Devices\LPT\<unit>.
std::string PortKeyPath(const std::string& serviceKeyPath, int deviceType, unsigned unit);

// What a device needs of its driver.
struct DeviceContext {
  nt::DriverObject& driver;
  registry::Store& store;
  DriverHost& host;
};

class RFCommDev : public HostPort {
 public:
  RFCommDev(DeviceContext context, unsigned unit);
  ~RFCommDev() override;
  RFCommDev(const RFCommDev&) = delete;
  RFCommDev& operator=(const RFCommDev&) = delete;

  // Makes the device object, device map entry and link, then reads the port key. A failure
  // leaves what was made for Delete to take away.
  nt::NTSTATUS Create();
  // Takes the device away in its order. STATUS_DEVICE_BUSY, with the device kept whole, while
  // a handle is open on it.
  nt::NTSTATUS Delete();
  // Reads the port key into the device (nothing for the control port).
  virtual nt::NTSTATUS InitFromRegistry(int deviceType);

  // Every request, until the port's request handling is built.
  nt::NTSTATUS Dispatch(nt::IoRequest& request);

  virtual int RFDeviceType() const = 0;
  unsigned UnitNumber() const { return unit_; }
  nt::DeviceObject* Device() const { return device_; }
  const std::string& LinkName() const { return linkName_; }

  // What the port key said.
  bool IsClientPort() const { return clientPort_; }
  const BD_ADDR& PeerAddress() const { return peerAddress_; }  // least significant octet first
  u16 Psm() const { return psm_; }
  u8 ServerChannel() const { return serverChannel_; }
  u8 PageScanRepetitionMode() const { return pageScanRepetitionMode_; }
  u8 PageScanMode() const { return pageScanMode_; }
  std::uint32_t Security() const { return security_; }
  u8 DontSendRPN() const { return dontSendRpn_; }
  std::uint32_t MinConnectionDuration() const { return minConnectionDuration_; }
  const std::vector<std::uint8_t>& Uuid() const { return uuid_; }  // as stored, any length
  const std::optional<std::string>& ServiceName() const { return serviceName_; }

  // Re-enumeration's mark: set on every device before the port keys are read again; a device
  // whose key is still there loses it.
  bool removalMark = false;
  // Set once the device was made whole and is ready for requests.
  bool initialised = false;

  // ---- HostPort ----
  bool AcceptsConnectionsOn(u16 psm) const override;
  bool IsConnectingTo(const BD_ADDR& address) const override;
  bool IsOpen() const override;
  void ModemStatusChanged(u8 status) override;
  u8 GetBtModemControl() override { return modemControl_; }
  void SetRLS(u8 lineStatus) override;
  void GetRPS(TRPS* settings) override;
  void ConCompleted() override {}
  void ConFailed(int /*reason*/) override {}
  void Disconnection(int /*reason*/, const BD_ADDR* /*address*/) override {}
  void BtWriteCompleted() override {}
  void BtRFCOMMCommandAcknowledged() override {}
  void BtReadAvailable(const u8* /*data*/, u16 /*length*/) override {}
  void InvalidateSDPRecords() override;

 protected:
  // The names a concrete port gets.
  struct Names {
    std::string device;         // "\Device\BTSerial5"
    std::string link;           // "\DosDevices\COM6"
    std::string deviceMap;      // "SERIALCOMM"; empty: no device map entry
    std::string deviceMapValue; // "\Device\BTSerial5"
    std::string portName;       // "COM6"
    nt::DeviceType type = nt::FILE_DEVICE_UNKNOWN;
    std::string portsValue;     // the Ports list entry of a client port ("COM6:")
    std::string portsData;      // its data ("128000,n,8,1")
  };
  virtual Names PortNames() const = 0;

  DeviceContext context_;
  const unsigned unit_;

 private:
  nt::NTSTATUS WritePortsEntry(const Names& names);
  void RemoveSDPRecords();

  nt::DeviceObject* device_ = nullptr;
  std::string linkName_;
  std::string deviceMap_;
  std::string deviceMapValue_;

  bool clientPort_ = false;
  BD_ADDR peerAddress_ = InvalidBD_ADDR;
  u16 psm_ = 0;
  u8 serverChannel_ = 0;
  u8 pageScanRepetitionMode_ = 0;
  u8 pageScanMode_ = 0;
  std::uint32_t security_ = 0;
  u8 dontSendRpn_ = 0;
  std::uint32_t minConnectionDuration_ = 0;
  std::vector<std::uint8_t> uuid_;
  std::optional<std::string> serviceName_;

  TRPS portSettings_{3, 3, 0, 0x11, 0x13, 0x006F};  // 9600 baud, 8N1, no flow control
  u8 modemControl_ = 0x80;  // the V.24 signals this side sends: none yet
  u8 peerModemStatus_ = 0;
  u8 lineStatus_ = 0;
  u32 localServiceRecord_ = 0;
};

}  // namespace driver
