// A kernel event. A notification event (manual reset) stays signalled until Reset and releases
// every waiter; a synchronization event (auto reset) releases one waiter and is reset by that
// release. Waits take an NT time-out (see wait_deadline.h) and return STATUS_SUCCESS or
// STATUS_TIMEOUT. Callable from any thread.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "platform/nt/nt_status.h"
#include "platform/nt/wait_deadline.h"

namespace nt {

enum class EventType { kNotification, kSynchronization };

class Event {
 public:
  Event(EventType type, bool signalled) : type_(type), signalled_(signalled) {}
  Event(const Event&) = delete;
  Event& operator=(const Event&) = delete;

  // Signals the event; returns whether it was signalled before.
  bool Set();
  // Returns the event to not signalled; returns whether it was signalled before.
  bool Reset();
  bool Signalled() const;
  // Waits until the event is signalled. A synchronization event is reset by the wait that
  // takes its signal, so exactly one waiter returns per Set.
  NTSTATUS Wait(WaitTimeout timeout = std::nullopt);

  EventType Type() const { return type_; }

 private:
  const EventType type_;
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  bool signalled_;
};

}  // namespace nt
