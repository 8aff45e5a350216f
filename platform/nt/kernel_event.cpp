#include "platform/nt/kernel_event.h"

namespace nt {

bool Event::Set() {
  bool was;
  {
    std::lock_guard<std::mutex> guard(mutex_);
    was = signalled_;
    signalled_ = true;
  }
  // Every waiter wakes and checks under the mutex; of an auto-reset event's waiters the first
  // to check takes the signal and the rest wait on. Waking one only could hand the signal to a
  // waiter that is just timing out.
  cv_.notify_all();
  return was;
}

bool Event::Reset() {
  std::lock_guard<std::mutex> guard(mutex_);
  const bool was = signalled_;
  signalled_ = false;
  return was;
}

bool Event::Signalled() const {
  std::lock_guard<std::mutex> guard(mutex_);
  return signalled_;
}

NTSTATUS Event::Wait(WaitTimeout timeout) {
  const WaitDeadline deadline = DeadlineOf(timeout);
  std::unique_lock<std::mutex> lock(mutex_);
  const NTSTATUS status = WaitUntilReady(cv_, lock, deadline, [this] { return signalled_; });
  if (status == STATUS_SUCCESS && type_ == EventType::kSynchronization) signalled_ = false;
  return status;
}

}  // namespace nt
