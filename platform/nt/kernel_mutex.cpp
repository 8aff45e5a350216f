/*
 * Keeps an owner and a depth under one internal lock. A depth of zero alone means free, so owner_
 * is read only once the depth is known to be above zero. Waiters sleep on cv_ until then.
 */
#include "platform/nt/kernel_mutex.h"

namespace nt {

NTSTATUS Mutex::Acquire(WaitTimeout timeout) {
  const std::thread::id self = std::this_thread::get_id();
  const WaitDeadline deadline = DeadlineOf(timeout);
  std::unique_lock<std::mutex> lock(mutex_);
  if (depth_ > 0 && owner_ == self) {
    ++depth_;
    return STATUS_SUCCESS;
  }
  const NTSTATUS status = WaitUntilReady(cv_, lock, deadline, [this] { return depth_ == 0; });
  if (status == STATUS_SUCCESS) {
    owner_ = self;
    depth_ = 1;
  }
  return status;
}

bool Mutex::Release() {
  {
    std::lock_guard<std::mutex> guard(mutex_);
    if (depth_ == 0 || owner_ != std::this_thread::get_id()) return false;
    // Acquired twice, the depth goes from 2 to 1 here and nobody is woken; the second Release
    // frees the mutex.
    if (--depth_ > 0) return true;
    owner_ = std::thread::id{};
  }
  cv_.notify_all();
  return true;
}

bool Mutex::OwnedByCaller() const {
  std::lock_guard<std::mutex> guard(mutex_);
  return depth_ > 0 && owner_ == std::this_thread::get_id();
}

std::uint32_t Mutex::Depth() const {
  std::lock_guard<std::mutex> guard(mutex_);
  return depth_;
}

}  // namespace nt
