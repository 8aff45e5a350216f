/*
 * Keeps device names and the links to them in two maps under one mutex, and runs the opening and
 * closing of handles. Names reach the maps only through Canonical, so the different spellings of a
 * name meet at one key. Open and Close take the mutex before and again after calling the driver,
 * and the device's handle count carries the claim across the gap. RemoveDevice tests that count
 * under the same mutex.
 */
#include "platform/nt/object_name_space.h"

#include <array>
#include <utility>

#include "platform/nt/device_object.h"
#include "platform/nt/driver_object.h"
#include "platform/nt/file_object.h"
#include "platform/nt/io_request.h"
#include "platform/registry/key_path.h"

namespace nt {
namespace {

constexpr std::string_view kDosDevices = "\\dosdevices\\";

// Other spellings of the "\DosDevices\" directory: the kernel's short alias and the prefix by
// which programs name a device.
constexpr std::array<std::string_view, 2> kDosDevicesAliases = {"\\??\\", "\\\\.\\"};

}  // namespace

// A lone backslash fails on length, and a trailing one would leave an empty last part. The cast
// matters where char is signed: octet 0xC3 would be negative, compare below 0x20 and be refused as
// a control character.
bool ObjectNameSpace::IsValidName(std::string_view name) {
  if (name.size() < 2 || name.size() > kMaxObjectNameLength || name.front() != '\\') return false;
  if (name.back() == '\\') return false;
  char previous = '\0';
  for (const char c : name) {
    const auto octet = static_cast<unsigned char>(c);
    if (octet < 0x20 || octet == 0x7F) return false;
    if (c == '\\' && previous == '\\') return false;
    previous = c;
  }
  return true;
}

std::string ObjectNameSpace::Canonical(std::string_view name) {
  for (const std::string_view alias : kDosDevicesAliases) {
    if (name.substr(0, alias.size()) == alias) {
      const std::string_view rest = name.substr(alias.size());
      if (rest.empty() || rest.find('\\') != std::string_view::npos) return {};
      const std::string spelt = std::string(kDosDevices) + std::string(rest);
      return IsValidName(spelt) ? registry::FoldCase(spelt) : std::string();
    }
  }
  return IsValidName(name) ? registry::FoldCase(name) : std::string();
}

// One step is enough, since a link stores the device itself. No key is in both maps, because
// inserting a device or a link checks both, so the order of the searches does not matter.
DeviceObject* ObjectNameSpace::Resolve(const std::string& canonical) const {
  if (const auto link = links_.find(canonical); link != links_.end()) return link->second.target;
  if (const auto device = devices_.find(canonical); device != devices_.end()) return device->second;
  return nullptr;
}

NTSTATUS ObjectNameSpace::InsertDevice(DeviceObject& device) {
  const std::string canonical = Canonical(device.Name());
  if (canonical.empty()) return STATUS_OBJECT_NAME_INVALID;
  std::lock_guard<std::mutex> guard(mutex_);
  if (links_.contains(canonical) || devices_.contains(canonical))
    return STATUS_OBJECT_NAME_COLLISION;
  devices_.emplace(canonical, &device);
  return STATUS_SUCCESS;
}

NTSTATUS ObjectNameSpace::RemoveDevice(DeviceObject& device, bool evenIfOpen) {
  std::lock_guard<std::mutex> guard(mutex_);
  // Open raises the count under this mutex, so no open can slip in between this test and the
  // erase.
  if (!evenIfOpen && device.openHandles_.load() != 0) return STATUS_DEVICE_BUSY;
  devices_.erase(Canonical(device.Name()));
  // A link to a device that is gone would lead nowhere, or to the next device of that name.
  std::erase_if(links_, [&](const auto& entry) { return entry.second.target == &device; });
  return STATUS_SUCCESS;
}

NTSTATUS ObjectNameSpace::CreateSymbolicLink(std::string_view link, std::string_view target) {
  const std::string linkName = Canonical(link);
  const std::string targetName = Canonical(target);
  if (linkName.empty() || targetName.empty()) return STATUS_OBJECT_NAME_INVALID;
  std::lock_guard<std::mutex> guard(mutex_);
  if (links_.contains(linkName) || devices_.contains(linkName)) return STATUS_OBJECT_NAME_COLLISION;
  // Only devices are searched, so a target that is itself a link gives
  // STATUS_OBJECT_NAME_NOT_FOUND.
  const auto device = devices_.find(targetName);
  if (device == devices_.end()) return STATUS_OBJECT_NAME_NOT_FOUND;
  links_.emplace(linkName, Link{std::string(link), device->second});
  return STATUS_SUCCESS;
}

NTSTATUS ObjectNameSpace::DeleteSymbolicLink(std::string_view link) {
  const std::string linkName = Canonical(link);
  if (linkName.empty()) return STATUS_OBJECT_NAME_INVALID;
  std::lock_guard<std::mutex> guard(mutex_);
  return links_.erase(linkName) != 0 ? STATUS_SUCCESS : STATUS_OBJECT_NAME_NOT_FOUND;
}

std::vector<std::string> ObjectNameSpace::LinksTo(const DeviceObject& device) const {
  std::lock_guard<std::mutex> guard(mutex_);
  std::vector<std::string> names;
  for (const auto& [canonical, link] : links_)
    if (link.target == &device) names.push_back(link.name);
  return names;
}

NTSTATUS ObjectNameSpace::Lookup(std::string_view name, DeviceObject*& device) const {
  const std::string canonical = Canonical(name);
  if (canonical.empty()) return STATUS_OBJECT_NAME_INVALID;
  std::lock_guard<std::mutex> guard(mutex_);
  DeviceObject* found = Resolve(canonical);
  if (found == nullptr) return STATUS_OBJECT_NAME_NOT_FOUND;
  // No handle is counted here, so holding this pointer does not hold off RemoveDevice.
  device = found;
  return STATUS_SUCCESS;
}

NTSTATUS ObjectNameSpace::Open(std::string_view name, std::shared_ptr<FileObject>& file) {
  const std::string canonical = Canonical(name);
  if (canonical.empty()) return STATUS_OBJECT_NAME_INVALID;
  DeviceObject* target = nullptr;
  {
    std::lock_guard<std::mutex> guard(mutex_);
    target = Resolve(canonical);
    if (target == nullptr) return STATUS_OBJECT_NAME_NOT_FOUND;
    // An open under way counts already, so two opens of an exclusive device cannot both pass,
    // and the device cannot be deleted while its driver handles the create request.
    if (target->Exclusive() && target->openHandles_.load() != 0) return STATUS_ACCESS_DENIED;
    ++target->openHandles_;
  }
  auto opened = std::make_shared<FileObject>(*target);
  IoRequest create{.majorFunction = IRP_MJ_CREATE, .file = opened.get()};
  // Called without the mutex, which is not recursive: a create routine that looked up a name would
  // otherwise deadlock.
  const NTSTATUS status = target->Driver().Dispatch(*target, create);
  std::lock_guard<std::mutex> guard(mutex_);
  // STATUS_PENDING is 0x103, which is non-negative, so NT_SUCCESS alone would let it through. It
  // is turned into STATUS_UNSUCCESSFUL so that the caller sees a failure; an error status passes
  // unchanged.
  if (!NT_SUCCESS(status) || status == STATUS_PENDING) {
    // A create is finished when its routine returns; one left pending does not open the device.
    --target->openHandles_;
    return NT_SUCCESS(status) ? STATUS_UNSUCCESSFUL : status;
  }
  opened->open_ = true;
  file = std::move(opened);
  return status;
}

void ObjectNameSpace::Close(FileObject& file) {
  {
    // Taken at once, so that a second Close of the handle, even a concurrent one, does nothing.
    std::lock_guard<std::mutex> guard(mutex_);
    if (!file.open_) return;
    file.open_ = false;
  }
  DeviceObject& device = file.Device();
  IoRequest cleanup{.majorFunction = IRP_MJ_CLEANUP, .file = &file};
  device.Driver().Dispatch(device, cleanup);
  IoRequest close{.majorFunction = IRP_MJ_CLOSE, .file = &file};
  device.Driver().Dispatch(device, close);
  std::lock_guard<std::mutex> guard(mutex_);
  // Lowered only after both requests have returned; until then an exclusive device refuses a new
  // open and RemoveDevice gives STATUS_DEVICE_BUSY unless `evenIfOpen` is set.
  --device.openHandles_;
}

}  // namespace nt
