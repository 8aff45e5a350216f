// The end of a wait given an NT time-out: none means wait for ever; a negative time-out is
// relative to now in 100 ns units; a non-negative one is an absolute system time, read against
// the real system clock. Zero (or a time already past) asks only whether the object is signalled.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>

#include "platform/nt/nt_status.h"
#include "platform/nt/system_clock.h"

namespace nt {

using WaitTimeout = std::optional<std::int64_t>;
using WaitDeadline = std::optional<std::chrono::steady_clock::time_point>;

inline WaitDeadline DeadlineOf(WaitTimeout timeout) {
  if (!timeout) return std::nullopt;
  using Steady = std::chrono::steady_clock;
  const Steady::duration span = TimeUntilDue(*timeout, DefaultClock().SystemTime());
  const Steady::time_point now = Steady::now();
  if (span > Steady::time_point::max() - now) return std::nullopt;  // beyond any real wait
  return now + span;
}

// Waits on `cv` until `ready()` holds (STATUS_SUCCESS) or the deadline passes (STATUS_TIMEOUT).
// `ready` is evaluated with `lock` held, so a condition that holds at the deadline still counts.
template <class Ready>
NTSTATUS WaitUntilReady(std::condition_variable& cv, std::unique_lock<std::mutex>& lock,
                        const WaitDeadline& deadline, Ready ready) {
  if (!deadline) {
    cv.wait(lock, ready);
    return STATUS_SUCCESS;
  }
  return cv.wait_until(lock, *deadline, ready) ? STATUS_SUCCESS : STATUS_TIMEOUT;
}

}  // namespace nt
