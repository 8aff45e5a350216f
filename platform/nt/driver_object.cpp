/*
 * Keeps a driver's routines and its owned devices behind one mutex, and the device list in step
 * with the name space. Routines are copied out under the lock and called after its release, so
 * they can call back into this object. Name space calls are made with the lock held, so nothing
 * beneath them may call a method here that locks: the mutex is not recursive.
 */
#include "platform/nt/driver_object.h"

#include <algorithm>
#include <utility>

#include "platform/nt/object_name_space.h"

namespace nt {

DriverObject::DriverObject(ObjectNameSpace& names, std::string serviceKeyPath)
    : names_(names), serviceKeyPath_(std::move(serviceKeyPath)) {}

DriverObject::~DriverObject() {
  std::lock_guard<std::mutex> guard(mutex_);
  // Names go while the devices still exist; the objects themselves are destroyed with devices_
  // after this body.
  for (const std::unique_ptr<DeviceObject>& device : devices_)
    names_.RemoveDevice(*device, /*evenIfOpen=*/true);
}

bool DriverObject::SetMajorFunction(MajorFunction major, DispatchRoutine routine) {
  if (major > IRP_MJ_MAXIMUM_FUNCTION) return false;
  std::lock_guard<std::mutex> guard(mutex_);
  dispatch_[major] = std::move(routine);
  return true;
}

NTSTATUS DriverObject::Dispatch(DeviceObject& device, IoRequest& request) const {
  // A copy, so that SetMajorFunction can replace the entry while this call is still running the
  // old routine.
  DispatchRoutine routine;
  if (request.majorFunction <= IRP_MJ_MAXIMUM_FUNCTION) {
    std::lock_guard<std::mutex> guard(mutex_);
    routine = dispatch_[request.majorFunction];
  }
  // The routine runs without our lock: it may wait, and it may create or delete devices.
  if (!routine) {
    request.status = STATUS_INVALID_DEVICE_REQUEST;
    request.information = 0;
    return request.status;
  }
  return routine(device, request);
}

void DriverObject::SetUnload(UnloadRoutine routine) {
  std::lock_guard<std::mutex> guard(mutex_);
  unload_ = std::move(routine);
}

bool DriverObject::HasUnload() const {
  std::lock_guard<std::mutex> guard(mutex_);
  return static_cast<bool>(unload_);
}

bool DriverObject::Unload() {
  UnloadRoutine routine;
  {
    std::lock_guard<std::mutex> guard(mutex_);
    if (unloaded_ || !unload_) return false;
    // Set before the routine runs, so a second call, even one from inside the routine, returns
    // false.
    unloaded_ = true;
    routine = unload_;
  }
  routine(*this);  // deletes the driver's devices, which takes our lock
  return true;
}

NTSTATUS DriverObject::CreateDevice(DeviceSettings settings, DeviceObject*& device) {
  // Plain new, because the constructor is private and open to friends only, which std::make_unique
  // is not.
  std::unique_ptr<DeviceObject> created(new DeviceObject(*this, std::move(settings)));
  std::lock_guard<std::mutex> guard(mutex_);
  const NTSTATUS status = names_.InsertDevice(*created);
  if (!NT_SUCCESS(status)) return status;
  device = created.get();
  devices_.insert(devices_.begin(), std::move(created));
  return STATUS_SUCCESS;
}

NTSTATUS DriverObject::DeleteDevice(DeviceObject& device) {
  std::lock_guard<std::mutex> guard(mutex_);
  const auto found = std::find_if(devices_.begin(), devices_.end(),
                                  [&](const auto& owned) { return owned.get() == &device; });
  if (found == devices_.end()) return STATUS_INVALID_PARAMETER;
  // The name goes first: on a refusal the device stays listed and alive.
  const NTSTATUS status = names_.RemoveDevice(device);
  if (!NT_SUCCESS(status)) return status;
  // Destroys the object, so `device` dangles from here on.
  devices_.erase(found);
  return STATUS_SUCCESS;
}

std::vector<DeviceObject*> DriverObject::Devices() const {
  std::lock_guard<std::mutex> guard(mutex_);
  std::vector<DeviceObject*> devices;
  devices.reserve(devices_.size());
  for (const std::unique_ptr<DeviceObject>& device : devices_) devices.push_back(device.get());
  return devices;
}

}  // namespace nt
