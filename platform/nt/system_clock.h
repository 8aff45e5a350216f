// The clock the kernel layer reads: system time (100 ns units since 1601-01-01 UTC) and a
// monotonic count of 100 ns units that never goes back. Code that reads time takes a Clock, so
// that tests can put a ManualClock in its place and run time forward instead of waiting.
#pragma once

#include <atomic>
#include <cstdint>

#include "platform/nt/nt_time.h"

namespace nt {

class Clock {
 public:
  virtual ~Clock() = default;
  // 100 ns units since 1601-01-01 UTC; follows the wall clock, so it may jump.
  virtual std::int64_t SystemTime() const = 0;
  // 100 ns units since an arbitrary start; never goes back.
  virtual HundredNanoseconds Monotonic() const = 0;
};

// Reads std::chrono's system and steady clocks.
class RealClock final : public Clock {
 public:
  std::int64_t SystemTime() const override {
    return SystemTimeFromUnix(std::chrono::system_clock::now());
  }
  HundredNanoseconds Monotonic() const override {
    return std::chrono::floor<HundredNanoseconds>(
        std::chrono::steady_clock::now().time_since_epoch());
  }
};

// The process's real clock, for code that is given no other.
inline const Clock& DefaultClock() {
  static const RealClock clock;
  return clock;
}

// A clock that stands still until told to move. Advance moves both readings together; setting
// the system time alone stands for a change of the wall clock. Safe to read from any thread.
class ManualClock final : public Clock {
 public:
  explicit ManualClock(std::int64_t systemTime = kUnixEpochAsSystemTime) : systemTime_(systemTime) {}

  std::int64_t SystemTime() const override { return systemTime_.load(); }
  HundredNanoseconds Monotonic() const override { return HundredNanoseconds(monotonic_.load()); }

  // Runs time forward by `step`, rounded up to whole 100 ns units; a negative step is ignored,
  // since monotonic time never goes back.
  template <class Rep, class Period>
  void Advance(std::chrono::duration<Rep, Period> step) {
    const std::int64_t units = std::chrono::ceil<HundredNanoseconds>(step).count();
    if (units <= 0) return;
    systemTime_.fetch_add(units);
    monotonic_.fetch_add(units);
  }
  void SetSystemTime(std::int64_t systemTime) { systemTime_.store(systemTime); }

 private:
  std::atomic<std::int64_t> systemTime_;
  std::atomic<std::int64_t> monotonic_{0};
};

}  // namespace nt
