// A spin lock as the driver's code uses it: short sections that guard shared state, taken with
// Acquire and given back with Release, or held by a SpinLockGuard for a scope. Threads here are
// never raised to dispatch level, so a mutex does the job and a waiter sleeps instead of spinning.
// Not recursive: acquiring it twice on one thread deadlocks, as it would in the kernel.
#pragma once

#include <mutex>

namespace nt {

class SpinLock {
 public:
  void Acquire() { mutex_.lock(); }
  void Release() { mutex_.unlock(); }
  // For std::lock_guard, std::scoped_lock and the like.
  void lock() { Acquire(); }
  void unlock() { Release(); }

 private:
  std::mutex mutex_;
};

// Holds a spin lock from construction to the end of the scope.
class SpinLockGuard {
 public:
  explicit SpinLockGuard(SpinLock& lock) : lock_(lock) { lock_.Acquire(); }
  ~SpinLockGuard() { lock_.Release(); }
  SpinLockGuard(const SpinLockGuard&) = delete;
  SpinLockGuard& operator=(const SpinLockGuard&) = delete;

 private:
  SpinLock& lock_;
};

}  // namespace nt
