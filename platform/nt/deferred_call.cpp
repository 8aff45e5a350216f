#include "platform/nt/deferred_call.h"

#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "platform/nt/dispatcher.h"

namespace nt {

// The dispatcher's queue cannot give back what was posted to it, so Remove only marks the call
// as no longer queued; the posted entry then finds a generation other than its own and does
// nothing. `running` lets the destructor wait for a routine that has begun.
struct DeferredCall::State {
  explicit State(std::function<void()> call) : routine(std::move(call)) {}
  std::mutex mutex;
  std::condition_variable finished;
  std::function<void()> routine;
  std::uint64_t generation = 0;
  bool queued = false;
  bool running = false;
};

DeferredCall::DeferredCall(Dispatcher& dispatcher, std::function<void()> routine)
    : dispatcher_(dispatcher), state_(std::make_shared<State>(std::move(routine))) {}

DeferredCall::~DeferredCall() {
  std::unique_lock<std::mutex> lock(state_->mutex);
  state_->queued = false;
  ++state_->generation;
  // On the dispatcher thread a running routine can only be the caller's own.
  if (dispatcher_.OnDispatcherThread()) return;
  state_->finished.wait(lock, [this] { return !state_->running; });
}

bool DeferredCall::Queue() {
  std::uint64_t generation;
  {
    std::lock_guard<std::mutex> guard(state_->mutex);
    if (state_->queued) return false;
    state_->queued = true;
    generation = ++state_->generation;
  }
  // The entry holds the state, so a routine under way outlives the DeferredCall object.
  dispatcher_.Post([state = state_, generation] {
    {
      std::lock_guard<std::mutex> guard(state->mutex);
      if (!state->queued || state->generation != generation) return;
      state->queued = false;
      state->running = true;
    }
    // Marks the routine finished however it leaves, so a destructor never waits for ever.
    struct Finished {
      State& state;
      ~Finished() {
        {
          std::lock_guard<std::mutex> guard(state.mutex);
          state.running = false;
        }
        state.finished.notify_all();
      }
    } finished{*state};
    state->routine();
  });
  return true;
}

bool DeferredCall::Remove() {
  std::lock_guard<std::mutex> guard(state_->mutex);
  const bool wasQueued = state_->queued;
  state_->queued = false;
  ++state_->generation;
  return wasQueued;
}

bool DeferredCall::Queued() const {
  std::lock_guard<std::mutex> guard(state_->mutex);
  return state_->queued;
}

}  // namespace nt
