// The clock the kernel layer reads: system time (100 ns units since 1601-01-01 UTC) and a
// monotonic count of 100 ns units that never goes back. Code that reads time takes a Clock, so
// that tests can put a ManualClock in its place and run time forward instead of waiting.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <vector>

#include "platform/nt/nt_time.h"

namespace nt {

class Clock {
 public:
  virtual ~Clock() = default;
  // 100 ns units since 1601-01-01 UTC; follows the wall clock, so it may jump.
  virtual std::int64_t SystemTime() const = 0;
  // 100 ns units since an arbitrary start; never goes back.
  virtual HundredNanoseconds Monotonic() const = 0;
  // Takes over a wait for monotonic time `due`: a clock that decides itself when time moves
  // calls `reached` once its monotonic time has come to `due` (possibly at once) and returns
  // true. A real clock returns false: the caller waits with its own timer.
  virtual bool WaitUntil(HundredNanoseconds /*due*/, std::function<void()> /*reached*/) const { return false; }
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

// A clock that stands still until told to move. Advance moves both readings together and ends
// the waits whose time has come, in the order of their due times; setting the system time alone
// stands for a change of the wall clock. Safe to use from any thread.
class ManualClock final : public Clock {
 public:
  explicit ManualClock(std::int64_t systemTime = kUnixEpochAsSystemTime) : systemTime_(systemTime) {}

  std::int64_t SystemTime() const override { return systemTime_.load(); }
  HundredNanoseconds Monotonic() const override { return HundredNanoseconds(monotonic_.load()); }
  bool WaitUntil(HundredNanoseconds due, std::function<void()> reached) const override {
    {
      std::lock_guard<std::mutex> guard(waitsMutex_);
      if (due.count() > monotonic_.load()) {
        waits_.emplace(due.count(), std::move(reached));
        return true;
      }
    }
    reached();
    return true;
  }

  // Runs time forward by `step`, rounded up to whole 100 ns units; a negative step is ignored,
  // since monotonic time never goes back.
  template <class Rep, class Period>
  void Advance(std::chrono::duration<Rep, Period> step) {
    const std::int64_t units = std::chrono::ceil<HundredNanoseconds>(step).count();
    if (units <= 0) return;
    systemTime_.fetch_add(units);
    std::vector<std::function<void()>> due;
    {
      std::lock_guard<std::mutex> guard(waitsMutex_);
      const std::int64_t now = monotonic_.fetch_add(units) + units;
      const auto end = waits_.upper_bound(now);
      for (auto it = waits_.begin(); it != end; ++it) due.push_back(std::move(it->second));
      waits_.erase(waits_.begin(), end);
    }
    for (auto& reached : due) reached();  // outside the lock: a wait may set another
  }
  void SetSystemTime(std::int64_t systemTime) { systemTime_.store(systemTime); }

 private:
  std::atomic<std::int64_t> systemTime_;
  std::atomic<std::int64_t> monotonic_{0};
  mutable std::mutex waitsMutex_;
  mutable std::multimap<std::int64_t, std::function<void()>> waits_;  // by due time, then set order
};

}  // namespace nt
