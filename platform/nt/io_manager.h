// The I/O manager: how a request from a program reaches a driver and its completion comes back.
// A handle is opened by name through the object name space (a FileObject, after the driver's
// create request succeeded); requests are sent through the handle to the device's driver;
// each completes once, possibly later and on another thread, through the request's
// onCompleted; a request not yet completed can be cancelled; closing a handle sends the
// clean-up and then the close request.
//
// Open and Close run the driver's create and close routines on the caller's thread, which may
// wait there (a port that connects before its open succeeds, a close that waits for the
// disconnection): call them from a thread that may block, never from the dispatcher.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>

#include "platform/nt/file_object.h"
#include "platform/nt/io_request.h"
#include "platform/nt/nt_status.h"

namespace nt {

class ObjectNameSpace;

class IoManager {
 public:
  explicit IoManager(ObjectNameSpace& names);
  IoManager(const IoManager&) = delete;
  IoManager& operator=(const IoManager&) = delete;

  // Opens a handle to the device `name` leads to ("\\.\COM5", "\DosDevices\COM5",
  // "\Device\BTSerial4"). The status of the name lookup, of the exclusive check
  // (STATUS_ACCESS_DENIED) or of the driver's create routine; `file` is set only on success.
  NTSTATUS Open(std::string_view name, std::shared_ptr<FileObject>& file);

  // Sends `request` (its major function and parameters filled in) through `file` to the
  // device's driver and returns what the dispatch routine returned. The request is completed
  // exactly once: by the driver (now or later), or here when the routine returned a final
  // status without completing it. Its onCompleted tells the sender; the request must stay alive
  // until then (hence the shared pointer, which this keeps until the completion).
  NTSTATUS Send(FileObject& file, std::shared_ptr<IoRequest> request);

  // Closes the handle: the clean-up request, then the close request; afterwards the handle no
  // longer counts as open. Requests of the handle still outstanding are the driver's to end in
  // its clean-up.
  void Close(FileObject& file);

 private:
  ObjectNameSpace& names_;
};

}  // namespace nt
