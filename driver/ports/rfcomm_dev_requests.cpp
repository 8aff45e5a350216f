// RFCommDev: the requests a port serves, by major function, and the ones that need no queue:
// open, close, query and set information, clean-up.
#include <cstring>

#include "driver/ports/rfcomm_dev.h"
#include "platform/nt/file_object.h"
#include "platform/nt/major_function.h"

namespace driver {

namespace {

// Information classes of query and set information.
constexpr std::uint32_t FileStandardInformation = 5;
constexpr std::uint32_t FilePositionInformation = 14;
constexpr std::uint32_t FileAllocationInformation = 19;
constexpr std::uint32_t FileEndOfFileInformation = 20;

constexpr std::size_t kStandardInformationSize = 24;
constexpr std::size_t kPositionInformationSize = 8;

}  // namespace

nt::NTSTATUS RFCommDev::Dispatch(nt::IoRequest& request) {
  switch (request.majorFunction) {
    case nt::IRP_MJ_CREATE: return Open(request);
    case nt::IRP_MJ_CLOSE: return Close(request);
    case nt::IRP_MJ_READ: return Read(request);
    case nt::IRP_MJ_WRITE: return Write(request);
    case nt::IRP_MJ_FLUSH_BUFFERS: return Flush(request);
    case nt::IRP_MJ_QUERY_INFORMATION: return QueryInformation(request);
    case nt::IRP_MJ_SET_INFORMATION: return SetInformation(request);
    case nt::IRP_MJ_CLEANUP: return CleanUp(request);
    case nt::IRP_MJ_DEVICE_CONTROL: return DeviceControl(request);
    default: break;
  }
  request.Complete(nt::STATUS_INVALID_DEVICE_REQUEST);
  return nt::STATUS_INVALID_DEVICE_REQUEST;
}

nt::NTSTATUS RFCommDev::DeviceControl(nt::IoRequest& request) {
  request.Complete(nt::STATUS_INVALID_DEVICE_REQUEST);
  return nt::STATUS_INVALID_DEVICE_REQUEST;
}

// Open: the radio first, then the security settings, then the connection. A client port waits
// here until it is connected or has failed.
nt::NTSTATUS RFCommDev::Open(nt::IoRequest& request) {
  Locked([&] { ++openCount_; });
  nt::NTSTATUS status = context_.owner.OnDeviceOpen();
  if (!nt::NT_SUCCESS(status)) {
    Locked([&] {
      --openCount_;
      state_ = PortState::NotConnected;
    });
    request.Complete(status);
    return status;
  }
  context_.owner.UpdateSecuritySettings();
  status = RFCreate(true);
  if (!nt::NT_SUCCESS(status)) {
    Locked([&] {
      --openCount_;
      state_ = PortState::NotConnected;
    });
    context_.owner.OnDeviceClose();
    // A port that could not even try (no radio, or its remote address is the radio's own) says
    // it is not connected; a connection that was tried and failed is unsuccessful.
    if (status != nt::STATUS_DEVICE_NOT_CONNECTED) status = nt::STATUS_UNSUCCESSFUL;
    request.Complete(status);
    return status;
  }
  Locked([&] { ClearStatistics(); });
  request.Complete(nt::STATUS_SUCCESS);
  return nt::STATUS_SUCCESS;
}

nt::NTSTATUS RFCommDev::Close(nt::IoRequest& request) {
  CloseConnection(true);
  Locked([&] {
    if (openCount_ > 0) --openCount_;
    state_ = PortState::NotConnected;
  });
  request.Complete(nt::STATUS_SUCCESS);
  context_.owner.OnDeviceClose();
  return nt::STATUS_SUCCESS;
}

nt::NTSTATUS RFCommDev::QueryInformation(nt::IoRequest& request) {
  std::size_t size = 0;
  if (request.informationClass == FileStandardInformation) {
    size = kStandardInformationSize;
  } else if (request.informationClass == FilePositionInformation) {
    size = kPositionInformationSize;
  } else {
    request.Complete(nt::STATUS_INVALID_PARAMETER);
    return nt::STATUS_INVALID_PARAMETER;
  }
  if (request.length < size) {
    request.Complete(nt::STATUS_BUFFER_TOO_SMALL);
    return nt::STATUS_BUFFER_TOO_SMALL;
  }
  if (request.systemBuffer.size() < size) request.systemBuffer.resize(size);
  std::memset(request.systemBuffer.data(), 0, size);
  request.Complete(nt::STATUS_SUCCESS, size);
  return nt::STATUS_SUCCESS;
}

nt::NTSTATUS RFCommDev::SetInformation(nt::IoRequest& request) {
  nt::NTSTATUS status = nt::STATUS_INVALID_PARAMETER;
  if (request.informationClass == FileEndOfFileInformation) {
    status = nt::STATUS_SUCCESS;
  } else if (request.informationClass == FileAllocationInformation) {
    status = RFDeviceType() == kSerialPortType ? nt::STATUS_SUCCESS : nt::STATUS_INVALID_PARAMETER;
  }
  request.Complete(status);
  return status;
}

// Clean-up of one handle: its queued requests go, the read in progress ends as not connected,
// the write in progress with what was sent, a held wait as cancelled; the timers stop.
nt::NTSTATUS RFCommDev::CleanUp(nt::IoRequest& request) {
  const nt::FileObject* file = request.file;
  readQueue_->RemoveByFile(file);
  writeQueue_->RemoveByFile(file);
  waitQueue_->RemoveByFile(file);
  Locked([&] {
    StopReadTimers();
    writeTotalTimer_.Cancel();
    if (currentRead_ != nullptr) CompleteCurrentRead(nt::STATUS_DEVICE_NOT_CONNECTED);
    if (currentWrite_ != nullptr) CompleteCurrentWrite(nt::STATUS_SUCCESS);
    if (heldWait_ != nullptr) {
      nt::IoRequest* wait = heldWait_;
      heldWait_ = nullptr;
      if (wait->SetCancelRoutine({})) wait->Complete(nt::STATUS_CANCELLED);
    }
    // Nothing waits any longer for an answer on behalf of this handle.
    ReleaseWaiters();
  });
  request.Complete(nt::STATUS_SUCCESS);
  return nt::STATUS_SUCCESS;
}

}  // namespace driver
