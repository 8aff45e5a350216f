// A one-shot kernel timer with its deferred call. Set arms it for a time relative to now; when
// it expires, the deferred call runs on the dispatcher. Cancel stops a timer that is still
// pending and tells whether it was: once the timer has expired its deferred call is on its way
// and can no longer be stopped here, which the caller must handle.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

#include "platform/nt/system_clock.h"

namespace nt {

class Dispatcher;

class KernelTimer {
 public:
  using Duration = std::chrono::steady_clock::duration;

  // `deferred` runs on the dispatcher each time the timer expires. Time is `clock`'s: with a
  // ManualClock the timer expires when the test runs the clock past its due time.
  KernelTimer(Dispatcher& dispatcher, std::function<void()> deferred, const Clock& clock = DefaultClock());
  // A deferred call that has already begun may still be running; the owner of what it touches
  // keeps that alive until the dispatcher has drained.
  ~KernelTimer();
  KernelTimer(const KernelTimer&) = delete;
  KernelTimer& operator=(const KernelTimer&) = delete;

  // Arms the timer `due` from now, replacing an earlier due time. Returns whether the timer was
  // pending before. Callable from any thread.
  bool Set(Duration due);
  // Returns true when the timer was pending (its deferred call will not run for that expiry);
  // false when it was not armed or has already expired. Callable from any thread.
  bool Cancel();
  bool Pending() const;

 private:
  struct State;
  // Runs the deferred call for the expiry of `generation`, unless a Cancel or a later Set made
  // it stale or the timer is gone.
  static void Expire(const std::weak_ptr<State>& weak, std::uint64_t generation);
  std::shared_ptr<State> state_;
};

}  // namespace nt
