// SerialDriver: the driver. Loading it (DriverEntry) reads the service key, opens the radio and
// starts the stack, starts the registry thread and creates one port device per port key; the
// configuration is read again while it runs (ReenumeratePorts); Unload takes everything down.
//
// The port keys live under the service key: Devices\COMM\<n> configures the serial port COM(n+1)
// (98 is the control port COM99) and Devices\LPT\<n> the parallel port LPT(n+1). What the driver
// did and every configuration it could not use goes to the report, one line each.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "driver/host/driver_host.h"
#include "driver/host/host_port.h"
#include "driver/ports/port_owner.h"
#include "driver/ports/rfcomm_dev.h"
#include "driver/ports/stack_port_calls.h"
#include "platform/nt/driver_object.h"
#include "platform/nt/nt_status.h"
#include "platform/nt/system_clock.h"

namespace nt {
class Dispatcher;
class ObjectNameSpace;
}  // namespace nt
namespace registry {
class Store;
}

namespace driver {

// The service key the system loads the driver with.
inline constexpr const char* kServiceKeyPath = "\\Registry\\Machine\\System\\CurrentControlSet\\Services\\Quenby";
// The longest service key path the driver keeps.
inline constexpr std::size_t kMaxServiceKeyPathLength = 1024;
// The highest unit numbers: COM99 (the control port) and LPT127, whose identity 255 is the
// largest the virtual COMM layer can carry.
inline constexpr unsigned kMaxSerialUnit = 98;
inline constexpr unsigned kMaxParallelUnit = 126;

struct DriverEnvironment {
  nt::Dispatcher& dispatcher;
  registry::Store& store;
  nt::ObjectNameSpace& names;
  const nt::Clock& clock = nt::DefaultClock();
  RadioTimings radioTimings{};
  // Receives one line per thing done or refused; standard error when empty.
  std::function<void(const std::string&)> report{};
  // The stack's events, when asked for; none when empty. Called inside the stack: it only
  // formats and writes a line.
  std::function<void(const std::string&)> events{};
};

class SerialDriver : public PortDirectory, public PortOwner {
 public:
  SerialDriver(DriverEnvironment environment, std::string registryPath = kServiceKeyPath);
  ~SerialDriver() override;  // unloads
  SerialDriver(const SerialDriver&) = delete;
  SerialDriver& operator=(const SerialDriver&) = delete;

  // Loads the driver in its seven steps. STATUS_DEVICE_NOT_CONNECTED, with everything started
  // released again and the reason reported, when the radio cannot be opened or no port device
  // was created.
  nt::NTSTATUS DriverEntry();
  // The system's unload entry: stops the stack, closes the radio, stops the registry thread and
  // deletes every port device. Once.
  void Unload();
  bool Loaded() const { return started_.load(); }

  // ---- configuration ----
  // Reads the port keys of both folders and configures each (OnConfigure).
  void RunConfigurationPass();
  // Creates the device of one port key, or clears the removal mark of the one there.
  nt::NTSTATUS OnConfigure(unsigned unit, bool serial);
  // Reads the port keys again: new keys get devices, existing devices re-read their keys, and
  // devices whose keys are gone are deleted unless open.
  void ReenumeratePorts();
  // Deletes every port device but the control port that is not open.
  bool DeleteAllDevicesButCOM99();
  // The port key's UUID when it has exactly 16 octets.
  std::optional<std::array<std::uint8_t, 16>> GetUUIDForDev(int deviceType, unsigned unit);

  // ---- the radio as the ports use it ----
  // A port is being opened: opens the radio when it is closed (with its waits).
  nt::NTSTATUS OnDeviceOpen() override;
  // A port was closed: closes the radio when no port device is open any more (the control port
  // counts as a port).
  void OnDeviceClose() override;
  // The port devices with at least one open handle.
  int NumOpenComs();

  // ---- security settings ----
  // Reads BT_SECURITY, ForceBeingMaster and TryBeingMaster again and hands the master flags to
  // the stack.
  void UpdateSecuritySettings() override;
  // A port's connection failed or was lost: the monitor is told (for now, the report), with the
  // cause in words.
  void ConnectionEvent(int message, const BD_ADDR& address, int reason) override;
  // A client port would have paged this radio itself: the report says which and why.
  void OwnAddressRefused(const std::string& portName, const BD_ADDR& address) override;
  nt::NTSTATUS SetSecurityMode(std::uint32_t mode);
  std::uint32_t SecurityMode() const { return host_->SecurityModeWord(); }
  bool TryMaster() const { return tryMaster_.load(); }

  // ---- what it has ----
  DriverHost& Host() { return *host_; }
  nt::DriverObject& DriverObject() { return driverObject_; }
  // The port devices, newest first.
  std::vector<RFCommDev*> Devices();
  RFCommDev* FindDevice(u8 comUnitNumber);

  // ---- PortDirectory ----
  std::vector<HostPort*> Ports() override;
  bool Started() const override { return started_.load(); }

 private:
  void Report(const std::string& line) const;
  // ", controller <address>" for the radio just opened, as the reports give it.
  std::string ControllerText();
  void ReadServiceKey();
  void ConfigureFolder(bool serial);
  void DeleteDevice(RFCommDev* device);
  nt::NTSTATUS DispatchToDevice(nt::DeviceObject& device, nt::IoRequest& request);
  void ReleaseAll();

  DriverEnvironment environment_;
  nt::DriverObject driverObject_;
  std::unique_ptr<DriverHost> host_;
  StackPortCalls portCalls_;
  std::string serviceKeyPath_;

  std::mutex configurationMutex_;  // serialises configuration passes (and, later, port opens)
  mutable std::mutex devicesMutex_;  // guards devices_; taken inside the stack by Ports()
  std::vector<std::unique_ptr<RFCommDev>> devices_;  // newest first

  std::atomic<bool> unloading_{false};
  std::atomic<bool> started_{false};
  std::atomic<bool> tryMaster_{false};
  bool deviceCreated_ = false;
};

}  // namespace driver
