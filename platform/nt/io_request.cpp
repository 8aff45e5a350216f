#include "platform/nt/io_request.h"

#include <utility>

namespace nt {

SpinLock& CancelLock() {
  static SpinLock lock;
  return lock;
}

bool IoRequest::Complete(NTSTATUS completionStatus, std::size_t completionInformation) {
  {
    SpinLockGuard guard(CancelLock());
    if (completed_) return false;
    completed_ = true;
    cancelRoutine_ = {};
    status = completionStatus;
    information = completionInformation;
  }
  // The requester may free the request from onCompleted, or the routine may hold the last
  // reference to it: it runs from a local copy, and nothing of the request is touched after.
  const std::function<void(IoRequest&)> completed = std::move(onCompleted);
  onCompleted = nullptr;
  if (completed) completed(*this);
  return true;
}

bool IoRequest::IsCompleted() const {
  SpinLockGuard guard(CancelLock());
  return completed_;
}

bool IoRequest::Cancel() {
  CancelRoutine routine;
  {
    SpinLockGuard guard(CancelLock());
    if (completed_) return false;
    cancelled_ = true;
    routine = std::move(cancelRoutine_);
    cancelRoutine_ = {};
  }
  if (!routine) return false;
  routine(*this);
  return true;
}

bool IoRequest::IsCancelled() const {
  SpinLockGuard guard(CancelLock());
  return cancelled_;
}

CancelRoutine IoRequest::SetCancelRoutine(CancelRoutine routine) {
  SpinLockGuard guard(CancelLock());
  CancelRoutine previous = std::move(cancelRoutine_);
  cancelRoutine_ = std::move(routine);
  return previous;
}

}  // namespace nt
