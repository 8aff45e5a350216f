// The object name space: the names of device objects ("\Device\BTSerial5") and the symbolic
// links that lead to them ("\DosDevices\COM6"). Names are compared without regard to ASCII case
// and kept as written. A link leads straight to a device, and it goes when the device goes.
//
// Names a program opens are resolved here too: "\DosDevices\COM6", its short form "\??\COM6",
// and the Win32 form "\\.\COM6" all name the link "\DosDevices\COM6"; a device name opens the
// device itself.
//
// Opening and closing handles happens here, as the I/O manager does it: the exclusive check
// and the handle count are kept under the name space's lock, and the create, clean-up and close
// requests are sent to the device's driver outside it, so that a dispatch routine may wait.
// Callable from any thread.
#pragma once

#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/nt/nt_status.h"

namespace nt {

class DeviceObject;
class FileObject;

// The longest object name, in octets (the kernel's counted strings hold 32767 characters).
inline constexpr std::size_t kMaxObjectNameLength = 32767;

class ObjectNameSpace {
 public:
  ObjectNameSpace() = default;
  ObjectNameSpace(const ObjectNameSpace&) = delete;
  ObjectNameSpace& operator=(const ObjectNameSpace&) = delete;

  // --- symbolic links ---
  // Creates `link` leading to the device named `target`. STATUS_OBJECT_NAME_COLLISION when the
  // name is taken by a link or a device, STATUS_OBJECT_NAME_NOT_FOUND when no device has the
  // name `target`, STATUS_OBJECT_NAME_INVALID for a malformed name.
  NTSTATUS CreateSymbolicLink(std::string_view link, std::string_view target);
  // STATUS_OBJECT_NAME_NOT_FOUND when there is no such link.
  NTSTATUS DeleteSymbolicLink(std::string_view link);
  // The names of the links that lead to `device`, as written, in the order of their folded names.
  std::vector<std::string> LinksTo(const DeviceObject& device) const;

  // --- lookup and handles ---
  // The device a name leads to (through a link or directly). STATUS_OBJECT_NAME_NOT_FOUND or
  // STATUS_OBJECT_NAME_INVALID otherwise, with `device` left alone.
  NTSTATUS Lookup(std::string_view name, DeviceObject*& device) const;
  // Opens a handle to the device `name` leads to: STATUS_ACCESS_DENIED when the device is
  // exclusive and already has a handle open (or being opened), otherwise the status of the
  // driver's create request, which carries the new handle's file object. The handle counts from
  // the start of that request, and stays only when it succeeds; `file` is set only then. The
  // create routine finishes the request before it returns: one that returns STATUS_PENDING has
  // opened nothing, and the open fails with STATUS_UNSUCCESSFUL.
  NTSTATUS Open(std::string_view name, std::shared_ptr<FileObject>& file);
  // Closes the handle: sends the clean-up and then the close request, both carrying `file`,
  // after which the handle no longer counts. Does nothing for a handle closed already.
  void Close(FileObject& file);

  // Whether a name is well formed: starts with a backslash, no empty part, no control
  // character, not too long.
  static bool IsValidName(std::string_view name);

 private:
  friend class DriverObject;
  // The device's name enters the name space; STATUS_OBJECT_NAME_COLLISION when it is taken.
  NTSTATUS InsertDevice(DeviceObject& device);
  // Takes the device's name and every link to it out. STATUS_DEVICE_BUSY, changing nothing,
  // while a handle is open or being opened, unless `evenIfOpen` (the driver object is going).
  NTSTATUS RemoveDevice(DeviceObject& device, bool evenIfOpen = false);

  // The form names are kept under: ASCII case folded, the "\??\" and "\\.\" forms spelt
  // "\DosDevices\". Empty for a malformed name.
  static std::string Canonical(std::string_view name);
  DeviceObject* Resolve(const std::string& canonical) const;  // with mutex_ held

  struct Link {
    std::string name;  // as written
    DeviceObject* target;
  };
  mutable std::mutex mutex_;
  std::map<std::string, DeviceObject*> devices_;  // by canonical name
  std::map<std::string, Link> links_;             // by canonical name
};

}  // namespace nt
