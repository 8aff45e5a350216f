// A file object: one open handle of a device. Every request that comes through the handle
// carries it, so that a driver can tell the requests of one handle from those of another (the
// clean-up of a handle ends that handle's requests only). The driver may keep its own state for
// the handle in `context`.
#pragma once

#include <atomic>
#include <cstdint>

namespace nt {

class DeviceObject;

class FileObject {
 public:
  explicit FileObject(DeviceObject& device) : device_(device), id_(NextId()) {}
  FileObject(const FileObject&) = delete;
  FileObject& operator=(const FileObject&) = delete;

  DeviceObject& Device() const { return device_; }
  // Unique within the process, never reused: for reports and tests.
  std::uint64_t Id() const { return id_; }

  // The driver's per-handle state; null until the driver sets it.
  void* context = nullptr;

 private:
  friend class ObjectNameSpace;
  static std::uint64_t NextId() {
    static std::atomic<std::uint64_t> next{1};
    return next.fetch_add(1);
  }
  DeviceObject& device_;
  const std::uint64_t id_;
  bool open_ = false;  // from a successful create to its Close; under the name space's lock
};

}  // namespace nt
