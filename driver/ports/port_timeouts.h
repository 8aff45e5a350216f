// Time-out arithmetic of the read and write paths: multiplier × length + constant milliseconds,
// done in 64 bits and saturating, so that a large multiplier or length never wraps round to a
// short time-out; and a time-out in the kernel timers' unit, capped at what they can hold.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <limits>

#include "platform/nt/kernel_timer.h"

namespace driver {

inline std::uint64_t TotalTimeoutMs(std::uint32_t multiplier, std::uint64_t length, std::uint32_t constant) {
  const std::uint64_t limit = std::numeric_limits<std::uint64_t>::max();
  if (multiplier != 0 && length > (limit - constant) / multiplier) return limit;
  return multiplier * length + constant;
}

inline nt::KernelTimer::Duration TimerDuration(std::uint64_t ms) {
  const auto limit = std::chrono::duration_cast<std::chrono::milliseconds>(nt::KernelTimer::Duration::max());
  return std::chrono::milliseconds(std::min<std::uint64_t>(ms, static_cast<std::uint64_t>(limit.count())));
}

}  // namespace driver
