#include "platform/nt/io_manager.h"

#include <utility>

#include "platform/nt/device_object.h"
#include "platform/nt/driver_object.h"
#include "platform/nt/object_name_space.h"

namespace nt {

IoManager::IoManager(ObjectNameSpace& names) : names_(names) {}

NTSTATUS IoManager::Open(std::string_view name, std::shared_ptr<FileObject>& file) {
  return names_.Open(name, file);
}

NTSTATUS IoManager::Send(FileObject& file, std::shared_ptr<IoRequest> request) {
  request->file = &file;
  // The request keeps itself alive through its own completion routine until it completes;
  // Complete lets go of that routine once it has run.
  request->onCompleted = [keep = request, tell = std::move(request->onCompleted)](IoRequest& done) {
    if (tell) tell(done);
  };
  DeviceObject& device = file.Device();
  const NTSTATUS status = device.Driver().Dispatch(device, *request);
  // A routine that finishes at once may just set status and information and return the status.
  if (status != STATUS_PENDING) request->Complete(status, request->information);
  return status;
}

void IoManager::Close(FileObject& file) { names_.Close(file); }

}  // namespace nt
