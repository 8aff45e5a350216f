// A device object: what a driver creates for each device it serves, under a name in the object
// name space ("\Device\BTSerial5"). It records its type, whether it is exclusive (one open handle
// at a time), how many handles are open on it, and a pointer to the driver's own object for the
// device (the extension), which the driver's dispatch routines get back from it.
//
// Devices are made and deleted only by their DriverObject; handles are opened and closed only
// through the ObjectNameSpace, which keeps the count under its lock.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>

namespace nt {

class DriverObject;

// Device types, with the values the kernel gives them.
using DeviceType = std::uint32_t;
inline constexpr DeviceType FILE_DEVICE_PARALLEL_PORT = 0x16;
inline constexpr DeviceType FILE_DEVICE_SERIAL_PORT = 0x1B;
inline constexpr DeviceType FILE_DEVICE_UNKNOWN = 0x22;

// Device flags: how the I/O manager hands a request's data to the driver.
inline constexpr std::uint32_t DO_BUFFERED_IO = 0x00000004;
inline constexpr std::uint32_t DO_DIRECT_IO = 0x00000010;

struct DeviceSettings {
  std::string name{};  // "\Device\..."; compared without regard to case
  DeviceType type = FILE_DEVICE_UNKNOWN;
  bool exclusive = false;
  std::uint32_t flags = 0;
};

class DeviceObject {
 public:
  DeviceObject(const DeviceObject&) = delete;
  DeviceObject& operator=(const DeviceObject&) = delete;

  const std::string& Name() const { return settings_.name; }
  DeviceType Type() const { return settings_.type; }
  bool Exclusive() const { return settings_.exclusive; }
  std::uint32_t Flags() const { return settings_.flags; }
  DriverObject& Driver() const { return driver_; }

  // Handles open now, counting an open whose create request is still being dispatched.
  std::uint32_t OpenHandles() const { return openHandles_.load(); }

  // The driver's own object for this device; null until the driver sets it.
  void* Extension() const { return extension_; }
  void SetExtension(void* extension) { extension_ = extension; }
  template <class T>
  T* ExtensionAs() const {
    return static_cast<T*>(extension_);
  }

 private:
  friend class DriverObject;
  friend class ObjectNameSpace;
  DeviceObject(DriverObject& driver, DeviceSettings settings)
      : driver_(driver), settings_(std::move(settings)) {}

  DriverObject& driver_;
  const DeviceSettings settings_;
  std::atomic<std::uint32_t> openHandles_{0};  // changed under the name space's lock
  void* extension_ = nullptr;
};

}  // namespace nt
