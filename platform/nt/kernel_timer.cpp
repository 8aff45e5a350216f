#include "platform/nt/kernel_timer.h"

#include <asio/steady_timer.hpp>

#include <cstdint>
#include <mutex>

#include "platform/nt/dispatcher.h"

namespace nt {

// The Asio timer does the waiting; `pending` and `generation` decide, under one mutex, whether
// an expiry still counts. A wait that completes after Cancel or after a new Set carries an old
// generation and is ignored, whatever error code it completes with.
struct KernelTimer::State {
  State(asio::io_context& io, std::function<void()> call) : timer(io), deferred(std::move(call)) {}
  mutable std::mutex mutex;
  asio::steady_timer timer;
  std::function<void()> deferred;
  std::uint64_t generation = 0;
  bool pending = false;
};

KernelTimer::KernelTimer(Dispatcher& dispatcher, std::function<void()> deferred)
    : state_(std::make_shared<State>(dispatcher.Context(), std::move(deferred))) {}

KernelTimer::~KernelTimer() { Cancel(); }

bool KernelTimer::Set(Duration due) {
  std::lock_guard<std::mutex> guard(state_->mutex);
  const bool wasPending = state_->pending;
  state_->pending = true;
  const std::uint64_t generation = ++state_->generation;
  state_->timer.expires_after(due);  // also ends an earlier wait, which then carries an old generation
  std::weak_ptr<State> weak = state_;
  state_->timer.async_wait([weak, generation](const std::error_code&) {
    std::shared_ptr<State> state = weak.lock();
    if (!state) return;  // the timer object is gone
    {
      std::lock_guard<std::mutex> expiring(state->mutex);
      if (!state->pending || state->generation != generation) return;
      state->pending = false;
    }
    state->deferred();
  });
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
