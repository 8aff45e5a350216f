#include "platform/nt/kernel_timer.h"

#include <asio/post.hpp>
#include <asio/steady_timer.hpp>

#include <cstdint>
#include <mutex>

#include "platform/nt/dispatcher.h"

namespace nt {

// The Asio timer does the waiting; `pending` and `generation` decide, under one mutex, whether
// an expiry still counts. A wait that completes after Cancel or after a new Set carries an old
// generation and is ignored, whatever error code it completes with.
// A clock that decides itself when time moves (a test's ManualClock) takes the wait instead of
// the Asio timer; its expiry is posted to the dispatcher and judged the same way.
struct KernelTimer::State {
  State(asio::io_context& io, std::function<void()> call, const Clock& time)
      : timer(io), deferred(std::move(call)), clock(time) {}
  mutable std::mutex mutex;
  asio::steady_timer timer;
  std::function<void()> deferred;
  const Clock& clock;
  std::uint64_t generation = 0;
  bool pending = false;
};

void KernelTimer::Expire(const std::weak_ptr<State>& weak, std::uint64_t generation) {
  std::shared_ptr<State> state = weak.lock();
  if (!state) return;  // the timer object is gone
  {
    std::lock_guard<std::mutex> expiring(state->mutex);
    if (!state->pending || state->generation != generation) return;
    state->pending = false;
  }
  state->deferred();
}

KernelTimer::KernelTimer(Dispatcher& dispatcher, std::function<void()> deferred, const Clock& clock)
    : state_(std::make_shared<State>(dispatcher.Context(), std::move(deferred), clock)) {}

KernelTimer::~KernelTimer() { Cancel(); }

bool KernelTimer::Set(Duration due) {
  std::lock_guard<std::mutex> guard(state_->mutex);
  const bool wasPending = state_->pending;
  state_->pending = true;
  const std::uint64_t generation = ++state_->generation;
  std::weak_ptr<State> weak = state_;
  state_->timer.cancel();  // an earlier wait ends, carrying an old generation
  const HundredNanoseconds dueAt = state_->clock.Monotonic() + std::chrono::ceil<HundredNanoseconds>(due);
  auto executor = state_->timer.get_executor();
  const bool clockWaits = state_->clock.WaitUntil(dueAt, [weak, generation, executor] {
    asio::post(executor, [weak, generation] { Expire(weak, generation); });
  });
  if (!clockWaits) {
    state_->timer.expires_after(due);
    state_->timer.async_wait([weak, generation](const std::error_code&) { Expire(weak, generation); });
  }
  return wasPending;
}

bool KernelTimer::Cancel() {
  std::lock_guard<std::mutex> guard(state_->mutex);
  const bool wasPending = state_->pending;
  state_->pending = false;
  ++state_->generation;
  state_->timer.cancel();
  return wasPending;
}

bool KernelTimer::Pending() const {
  std::lock_guard<std::mutex> guard(state_->mutex);
  return state_->pending;
}

}  // namespace nt
