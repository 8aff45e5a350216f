#include "platform/host/host_timers.h"

#include "platform/nt/dispatcher.h"

namespace host {

struct HostTimers::Timer {
  Timer(nt::Dispatcher& dispatcher, HostTimers* owner)
      : kernel(dispatcher, [owner, this] { owner->Expired(this); }) {}
  nt::KernelTimer kernel;
  void* context = nullptr;
  bool armed = false;            // set until its expiry has been handled or it was cancelled
  bool cancelRequested = false;  // cleared too late: the deferred call frees it silently
  bool freed = true;
};

HostTimers::HostTimers(nt::Dispatcher& dispatcher, std::mutex& entryLock, Expire expire)
    : dispatcher_(dispatcher), entryLock_(entryLock), expire_(std::move(expire)) {}

HostTimers::~HostTimers() {
  CancelAll();
  // A deferred call that was already running (waiting for the entry lock) finishes before the
  // timers it uses go away; the ones not yet begun are dropped with their kernel timers.
  dispatcher_.Drain();
}

THostTimer HostTimers::Add(int seconds, void* context) {
  std::lock_guard<std::mutex> guard(mutex_);
  Timer* timer = nullptr;
  if (!free_.empty()) {
    timer = free_.back();
    free_.pop_back();
  } else {
    all_.push_back(std::make_unique<Timer>(dispatcher_, this));
    timer = all_.back().get();
  }
  timer->context = context;
  timer->cancelRequested = false;
  timer->freed = false;
  timer->armed = (seconds & 0xFFFF) != kTimerDoNotArm;
  if (timer->armed) {
    const int whole = seconds < 0 ? 0 : seconds;
    timer->kernel.Set(secondLength_ * whole);
  }
  return timer;
}

void HostTimers::Clear(THostTimer handle) {
  if (handle == nullptr) return;
  auto* timer = static_cast<Timer*>(handle);
  std::lock_guard<std::mutex> guard(mutex_);
  if (timer->freed) return;  // already back on the free list
  if (timer->kernel.Cancel() || !timer->armed) {
    Recycle(timer);
  } else {
    timer->cancelRequested = true;  // its expiry is under way; the deferred call will free it
  }
}

void HostTimers::CancelAll() {
  std::lock_guard<std::mutex> guard(mutex_);
  for (auto& owned : all_) {
    Timer* timer = owned.get();
    if (timer->freed) continue;
    if (timer->kernel.Cancel() || !timer->armed) {
      Recycle(timer);
    } else {
      timer->cancelRequested = true;
    }
  }
}

void HostTimers::Expired(Timer* timer) {
  if (onExpiryUnderWay) onExpiryUnderWay();
  std::lock_guard<std::mutex> entry(entryLock_);
  void* context = nullptr;
  {
    std::lock_guard<std::mutex> guard(mutex_);
    if (timer->freed) return;
    const bool cancelled = timer->cancelRequested;
    context = timer->context;
    // Back on the free list before the element is reported: the expiry routine may arm new
    // timers, which can then reuse this one.
    Recycle(timer);
    if (cancelled) return;
  }
  expire_(context);
}

void HostTimers::Recycle(Timer* timer) {
  timer->context = nullptr;
  timer->armed = false;
  timer->cancelRequested = false;
  timer->freed = true;
  free_.push_back(timer);
}

std::size_t HostTimers::Allocated() const {
  std::lock_guard<std::mutex> guard(mutex_);
  return all_.size();
}

std::size_t HostTimers::Free() const {
  std::lock_guard<std::mutex> guard(mutex_);
  return free_.size();
}

}  // namespace host
