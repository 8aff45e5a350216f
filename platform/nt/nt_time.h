// Time as the kernel counts it: 100 ns units. System time counts them from 1601-01-01 UTC; a
// due time or wait time-out is negative for a span relative to now and non-negative for an
// absolute system time.
#pragma once

#include <chrono>
#include <cstdint>
#include <ratio>

namespace nt {

using HundredNanoseconds = std::chrono::duration<std::int64_t, std::ratio<1, 10'000'000>>;

// 100 ns units from 1601-01-01 to 1970-01-01 UTC: 369 years with 89 leap days.
inline constexpr std::int64_t kUnixEpochAsSystemTime = 116'444'736'000'000'000;

// System time of a Unix time point; parts of 100 ns are dropped towards the past.
template <class Duration>
constexpr std::int64_t SystemTimeFromUnix(std::chrono::sys_time<Duration> unixTime) {
  return std::chrono::floor<HundredNanoseconds>(unixTime.time_since_epoch()).count() +
         kUnixEpochAsSystemTime;
}

constexpr std::chrono::sys_time<HundredNanoseconds> UnixFromSystemTime(std::int64_t systemTime) {
  return std::chrono::sys_time<HundredNanoseconds>(
      HundredNanoseconds(systemTime - kUnixEpochAsSystemTime));
}

// How long from now a due time lies, given the system time now: a negative due time is that
// many 100 ns units from now, a non-negative one is an absolute system time (already past
// means zero). Rounded up to the resolution of `Duration`, so a wait never ends early.
template <class Duration = std::chrono::steady_clock::duration>
constexpr Duration TimeUntilDue(std::int64_t dueTime, std::int64_t systemTimeNow) {
  // The most negative due time has no positive counterpart; it waits as long as there is.
  const std::int64_t span = dueTime == INT64_MIN ? INT64_MAX
                            : dueTime < 0        ? -dueTime
                                                 : dueTime - systemTimeNow;
  if (span <= 0) return Duration::zero();
  // A unit finer than 100 ns multiplies the count, and a span longer than `Duration` can hold
  // saturates instead of wrapping round. A coarser unit divides it and cannot overflow.
  if constexpr (std::ratio_less_equal_v<typename Duration::period, HundredNanoseconds::period>) {
    if (HundredNanoseconds(span) >= std::chrono::floor<HundredNanoseconds>(Duration::max()))
      return Duration::max();
  }
  return std::chrono::ceil<Duration>(HundredNanoseconds(span));
}

}  // namespace nt
