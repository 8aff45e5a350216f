// RFCommDev: wait-mask events. Setting the mask and waiting on it go through the wait queue;
// a wait with nothing pending is held (cancellable) while the queue moves on, and the first
// events in the mask complete it.
#include <cstring>

#include "driver/ports/rfcomm_dev.h"
#include "platform/nt/serial_requests.h"

namespace driver {

namespace {

void PutEvents(nt::IoRequest& request, std::uint32_t events) {
  if (request.systemBuffer.size() < 4) request.systemBuffer.resize(4);
  std::memcpy(request.systemBuffer.data(), &events, 4);  // little-endian hosts only, as the wire
}

}  // namespace

nt::NTSTATUS RFCommDev::QueueWaitRequest(nt::IoRequest& request) { return waitQueue_->Insert(request); }

// The wait queue's start routine, inside the stack.
void RFCommDev::StartWaitRequest(nt::IoRequest& request) {
  if (request.ioControlCode == nt::IOCTL_SERIAL_SET_WAIT_MASK) {
    std::uint32_t mask = 0;
    std::memcpy(&mask, request.systemBuffer.data(), 4);
    waitMask_ = mask;
    // A held wait ends with what is pending of the new mask (possibly nothing).
    if (heldWait_ != nullptr) CompleteHeldWait(pendingEvents_ & waitMask_);
    pendingEvents_ = 0;
    request.Complete(nt::STATUS_SUCCESS);
    waitQueue_->StartNext();
    return;
  }
  if (request.ioControlCode != nt::IOCTL_SERIAL_WAIT_ON_MASK) {
    request.Complete(nt::STATUS_INVALID_PARAMETER);
    waitQueue_->StartNext();
    return;
  }
  if (heldWait_ != nullptr) {
    request.Complete(nt::STATUS_INVALID_PARAMETER);
  } else if ((pendingEvents_ & waitMask_) != 0) {
    const std::uint32_t events = pendingEvents_ & waitMask_;
    pendingEvents_ = 0;
    PutEvents(request, events);
    request.Complete(nt::STATUS_SUCCESS, 4);
  } else {
    heldWait_ = &request;
    request.SetCancelRoutine([this](nt::IoRequest& cancelled) { Locked([&] { CancelHeldWait(cancelled); }); });
    if (request.IsCancelled()) CancelHeldWait(request);
  }
  waitQueue_->StartNext();
}

void RFCommDev::CompleteHeldWait(std::uint32_t events) {
  nt::IoRequest* wait = heldWait_;
  if (wait == nullptr) return;
  heldWait_ = nullptr;
  wait->SetCancelRoutine({});
  PutEvents(*wait, events);
  wait->Complete(nt::STATUS_SUCCESS, 4);
}

void RFCommDev::CancelHeldWait(nt::IoRequest& request) {
  if (heldWait_ != &request) return;
  heldWait_ = nullptr;
  request.SetCancelRoutine({});
  request.Complete(nt::STATUS_CANCELLED);
}

void RFCommDev::RaiseEvents(std::uint32_t events) {
  pendingEvents_ |= events & waitMask_;
  if (pendingEvents_ != 0 && heldWait_ != nullptr) {
    const std::uint32_t pending = pendingEvents_;
    pendingEvents_ = 0;
    CompleteHeldWait(pending);
  }
}

}  // namespace driver
