// A deferred call: a routine bound to the dispatcher that code at any level queues to run there
// later. It is in the queue at most once: Queue on a call already queued does nothing and says
// so, and the routine runs once for any number of such Queues. Remove takes it out again
// before it runs. Once the routine has begun it is no longer queued, so it may queue itself.
#pragma once

#include <functional>
#include <memory>

namespace nt {

class Dispatcher;

class DeferredCall {
 public:
  // `routine` runs on the dispatcher thread, one run per time the call leaves the queue.
  DeferredCall(Dispatcher& dispatcher, std::function<void()> routine);
  // Removes the call from the queue and waits for a routine that is running to return, so that
  // nothing it touches goes away under it. Must not be called from the routine itself: on the
  // dispatcher thread nothing else can be running, so the destructor does not wait there, and a
  // routine that destroys its own deferred call must touch nothing of it afterwards.
  ~DeferredCall();
  DeferredCall(const DeferredCall&) = delete;
  DeferredCall& operator=(const DeferredCall&) = delete;

  // Puts the call in the dispatcher's queue. False when it was already queued. Any thread.
  bool Queue();
  // Takes the call out of the queue; true when it was queued (its routine will not run for that
  // Queue), false when it was not queued or its routine has already begun. Any thread.
  bool Remove();
  bool Queued() const;

 private:
  struct State;
  Dispatcher& dispatcher_;
  std::shared_ptr<State> state_;
};

}  // namespace nt
