// Arming a kernel timer with a due time as the driver's code gives it: negative for a span
// relative to now in 100 ns units, non-negative for an absolute system time read against
// `clock`. The span is rounded up to the dispatcher's timer resolution, so a timer never
// expires before its due time.
#pragma once

#include <cstdint>

#include "platform/nt/kernel_timer.h"
#include "platform/nt/nt_time.h"
#include "platform/nt/system_clock.h"

namespace nt {

// What KernelTimer::Set is given for `dueTime`; an absolute time already past gives zero.
inline KernelTimer::Duration KernelTimerDelay(std::int64_t dueTime, const Clock& clock = DefaultClock()) {
  return TimeUntilDue<KernelTimer::Duration>(dueTime, clock.SystemTime());
}

// Arms `timer` for `dueTime`; returns whether it was pending before, as KernelTimer::Set does.
inline bool SetKernelTimer(KernelTimer& timer, std::int64_t dueTime, const Clock& clock = DefaultClock()) {
  return timer.Set(KernelTimerDelay(dueTime, clock));
}

}  // namespace nt
