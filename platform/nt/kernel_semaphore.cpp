/*
 * Guards a count with one lock and keeps it between zero and the limit: the constructor clamps it,
 * Release refuses to pass the limit, and Wait subtracts only after seeing a unit.
 */
#include "platform/nt/kernel_semaphore.h"

#include <algorithm>

namespace nt {

// limit_ is declared first and so is set first, which the clamp needs: count 5 with limit 0 gives
// 1 and 1.
Semaphore::Semaphore(std::int32_t count, std::int32_t limit)
    : limit_(std::max<std::int32_t>(limit, 1)), count_(std::clamp<std::int32_t>(count, 0, limit_)) {}

bool Semaphore::Release(std::int32_t adjustment) {
  {
    std::lock_guard<std::mutex> guard(mutex_);
    // Written so that the sum cannot overflow: count_ <= limit_ always.
    if (adjustment <= 0 || adjustment > limit_ - count_) return false;
    count_ += adjustment;
  }
  cv_.notify_all();
  return true;
}

NTSTATUS Semaphore::Wait(WaitTimeout timeout) {
  const WaitDeadline deadline = DeadlineOf(timeout);
  std::unique_lock<std::mutex> lock(mutex_);
  const NTSTATUS status = WaitUntilReady(cv_, lock, deadline, [this] { return count_ > 0; });
  if (status == STATUS_SUCCESS) --count_;
  return status;
}

std::int32_t Semaphore::Count() const {
  std::lock_guard<std::mutex> guard(mutex_);
  return count_;
}

}  // namespace nt
