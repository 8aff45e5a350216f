// A driver object: the driver as the system sees it. It holds one dispatch routine per major
// function, the unload routine, the service key path the driver was loaded with, and the
// driver's device objects.
//
// Devices are kept as the kernel links them: a new device goes to the front of the list, so a
// walk of Devices() meets the newest first. Creating a device puts its name into the object name
// space; deleting it takes out the name and every symbolic link to it.
#pragma once

#include <array>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/nt/device_object.h"
#include "platform/nt/io_request.h"
#include "platform/nt/major_function.h"
#include "platform/nt/nt_status.h"

namespace nt {

class ObjectNameSpace;

using DispatchRoutine = std::function<NTSTATUS(DeviceObject& device, IoRequest& request)>;
using UnloadRoutine = std::function<void(DriverObject& driver)>;

class DriverObject {
 public:
  DriverObject(ObjectNameSpace& names, std::string serviceKeyPath);
  // Deletes the devices still there, open or not: nothing of the driver outlives it.
  ~DriverObject();
  DriverObject(const DriverObject&) = delete;
  DriverObject& operator=(const DriverObject&) = delete;

  // The registry path of the driver's service key, as the system passed it at load.
  const std::string& ServiceKeyPath() const { return serviceKeyPath_; }
  ObjectNameSpace& Names() const { return names_; }

  // --- dispatch ---
  // Registers the routine for `major`; an empty routine takes the entry back. False for a code
  // beyond IRP_MJ_MAXIMUM_FUNCTION.
  bool SetMajorFunction(MajorFunction major, DispatchRoutine routine);
  // Hands `request` to the routine for its major function and returns what the routine returns.
  // A major function without a routine completes the request with
  // STATUS_INVALID_DEVICE_REQUEST, as the kernel's default entry does.
  NTSTATUS Dispatch(DeviceObject& device, IoRequest& request) const;

  // --- unload ---
  void SetUnload(UnloadRoutine routine);
  bool HasUnload() const;
  // Runs the unload routine once; later calls do nothing. False when there was nothing to run.
  bool Unload();

  // --- devices ---
  // Creates a device and puts it at the front of the list. STATUS_OBJECT_NAME_COLLISION when
  // the name is taken, STATUS_OBJECT_NAME_INVALID for a malformed name; `device` is set only on
  // success.
  NTSTATUS CreateDevice(DeviceSettings settings, DeviceObject*& device);
  // Takes the device's name and links out of the name space and destroys it.
  // STATUS_DEVICE_BUSY, changing nothing, while a handle is open on it or being opened;
  // STATUS_INVALID_PARAMETER for a device of another driver.
  NTSTATUS DeleteDevice(DeviceObject& device);
  // The devices, newest first.
  std::vector<DeviceObject*> Devices() const;

 private:
  ObjectNameSpace& names_;
  const std::string serviceKeyPath_;

  mutable std::mutex mutex_;  // guards the routines and the device list
  std::array<DispatchRoutine, IRP_MJ_MAXIMUM_FUNCTION + 1> dispatch_;
  UnloadRoutine unload_;
  bool unloaded_ = false;
  std::vector<std::unique_ptr<DeviceObject>> devices_;  // newest first
};

}  // namespace nt
