// A kernel mutex: owned by one thread at a time, and recursively, so the owner may acquire it
// again and must release it as often. Only the owner can release it; a release by any other
// thread fails and changes nothing. Callable from any thread.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>

#include "platform/nt/nt_status.h"
#include "platform/nt/wait_deadline.h"

namespace nt {

class Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  // Takes ownership, or one more level of it for the owner: STATUS_SUCCESS, or STATUS_TIMEOUT
  // when another thread held it for the whole time-out.
  NTSTATUS Acquire(WaitTimeout timeout = std::nullopt);
  // Gives back one level of ownership; the last one frees the mutex. False when the calling
  // thread does not own it.
  bool Release();
  bool OwnedByCaller() const;
  // Levels of ownership held now (zero when free).
  std::uint32_t Depth() const;

 private:
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  std::thread::id owner_{};
  std::uint32_t depth_ = 0;
};

}  // namespace nt
