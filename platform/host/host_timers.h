// The host timers under the stack's timer lists. Each host timer is a kernel timer bound to one
// stack timer element; the stack arms one per element (AddTimerEvent) and cancels it
// (ClearTimerEvent). Host timers are recycled through a free list and freed only with this
// object, because a deferred call that was already on its way when its timer was cleared still
// runs later and must find its timer intact.
//
// Clearing promises that the element's expiry is never reported afterwards. When the kernel
// timer can still be cancelled that is immediate; when its expiry is already under way, the
// timer is marked cancel-requested and its deferred call returns it to the free list without
// reporting it.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/nt/kernel_timer.h"
#include "stack/core/host_interface.h"

namespace nt {
class Dispatcher;
}

namespace host {

class HostTimers {
 public:
  // Reports an expired element; runs on the dispatcher with `entryLock` held.
  using Expire = std::function<void(void* context)>;

  // `entryLock` is the lock that serialises every entry into the stack: expiries take it, and
  // Add and Clear are called with it held (from inside the stack).
  HostTimers(nt::Dispatcher& dispatcher, std::mutex& entryLock, Expire expire);
  // Cancels every timer and waits until no deferred call of ours is running.
  ~HostTimers();
  HostTimers(const HostTimers&) = delete;
  HostTimers& operator=(const HostTimers&) = delete;

  // How long one stack second lasts. Tests shorten it so that timers run in milliseconds.
  void SetSecondLength(std::chrono::milliseconds length) { secondLength_ = length; }

  // AddTimerEvent: a host timer bound to `context`, armed for `seconds` unless the low 16 bits
  // are 0xFFFF (then it is returned unarmed).
  THostTimer Add(int seconds, void* context);
  // ClearTimerEvent: after it returns, `context`'s expiry is never reported. Null does nothing.
  void Clear(THostTimer timer);
  // Cancels every armed timer (the stack is going away; its elements must not be reported).
  void CancelAll();

  std::size_t Allocated() const;  // host timers ever made
  std::size_t Free() const;       // of those, on the free list

  // Called on the dispatcher when a timer has expired, before the entry lock is taken: lets a
  // test act while the expiry is under way.
  std::function<void()> onExpiryUnderWay;

 private:
  struct Timer;
  void Expired(Timer* timer);
  void Recycle(Timer* timer);  // with mutex_ held

  nt::Dispatcher& dispatcher_;
  std::mutex& entryLock_;
  Expire expire_;
  std::chrono::milliseconds secondLength_{1000};

  mutable std::mutex mutex_;  // guards the free list and the timers' flags
  std::vector<std::unique_ptr<Timer>> all_;
  std::vector<Timer*> free_;
};

}  // namespace host
