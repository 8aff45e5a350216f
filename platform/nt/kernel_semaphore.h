// A kernel semaphore: a count between zero and a limit. Wait takes one unit, waiting while the
// count is zero; Release gives units back. Releasing beyond the limit is a fault of the caller,
// which the kernel raises as an exception; here Release returns false and leaves the count as
// it was. Callable from any thread.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "platform/nt/nt_status.h"
#include "platform/nt/wait_deadline.h"

namespace nt {

class Semaphore {
 public:
  // `count` starts between 0 and `limit`, and `limit` is at least 1; out-of-range values are
  // brought into range.
  Semaphore(std::int32_t count, std::int32_t limit);
  Semaphore(const Semaphore&) = delete;
  Semaphore& operator=(const Semaphore&) = delete;

  // Adds `adjustment` (at least 1) units. False, with the count unchanged, when that would pass
  // the limit or the adjustment is not positive.
  bool Release(std::int32_t adjustment = 1);
  // Takes one unit: STATUS_SUCCESS, or STATUS_TIMEOUT when none came within the time-out.
  NTSTATUS Wait(WaitTimeout timeout = std::nullopt);
  std::int32_t Count() const;
  std::int32_t Limit() const { return limit_; }

 private:
  const std::int32_t limit_;
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  std::int32_t count_;
};

}  // namespace nt
