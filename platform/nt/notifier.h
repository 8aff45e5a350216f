// A notifier: state that one thread records and another waits for. Recording runs under the
// notifier's mutex and wakes the waiters; a waiter checks its condition under the same mutex.
// The bound of a wait only keeps a caller from waiting forever; it says nothing about timing.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace nt {

class Notifier {
 public:
  // Runs `record` under the mutex, then wakes the waiters.
  template <class F>
  void Record(F&& record) {
    {
      std::lock_guard<std::mutex> guard(mutex_);
      record();
    }
    cv_.notify_all();
  }
  void Notify() { cv_.notify_all(); }

  // True when `condition` (evaluated under the mutex) became true within `bound`.
  template <class P>
  bool WaitUntil(P condition, std::chrono::milliseconds bound) {
    std::unique_lock<std::mutex> lock(mutex_);
    return cv_.wait_for(lock, bound, condition);
  }

  // Reads state under the mutex.
  template <class F>
  auto Read(F&& read) {
    std::lock_guard<std::mutex> guard(mutex_);
    return read();
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
};

// For conditions nobody announces: checks every millisecond, up to `bound`.
template <class P>
bool PollUntil(P condition, std::chrono::milliseconds bound) {
  const auto end = std::chrono::steady_clock::now() + bound;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

}  // namespace nt
