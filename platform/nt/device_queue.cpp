#include "platform/nt/device_queue.h"

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <utility>
#include <vector>

#include "platform/nt/dispatcher.h"

namespace nt {

// Lock order: the queue's mutex, then the cancel lock (SetCancelRoutine, IsCancelled). Cancel
// calls a cancel routine outside the cancel lock, so the routine may take the queue's mutex.
//
// A waiting request is cancellable; the queue takes it back with SetCancelRoutine({}) before it
// becomes current or is removed. An empty result means Cancel has the routine already: the
// request is then left to that routine, which takes it out (if it is still there) and completes
// it. So a request is either handed on by the queue or completed by its cancel routine, never
// both.
struct DeviceQueue::State : std::enable_shared_from_this<DeviceQueue::State> {
  State(Dispatcher& dispatcherIn, StartRoutine startIn)
      : dispatcher(dispatcherIn), start(std::move(startIn)) {}

  // With the mutex held: makes `request` current and queues its start routine.
  void MakeCurrent(IoRequest& request);
  // With the mutex held: makes the first waiting request that can be taken back current; with
  // none, nothing is in progress.
  void MakeNextCurrent();
  // The start entry of the request made current as `startGeneration`.
  void Start(std::uint64_t startGeneration);
  // The cancel routine of a waiting request.
  CancelRoutine CancelWhileWaiting();

  Dispatcher& dispatcher;
  const StartRoutine start;

  mutable std::mutex mutex;
  std::condition_variable startFinished;
  std::deque<IoRequest*> waiting;
  IoRequest* current = nullptr;
  // Counts the requests made current, so that a start entry knows whether its request is still
  // the current one.
  std::uint64_t generation = 0;
  bool currentStarted = false;
  bool startRunning = false;
  bool closed = false;  // the queue is gone: start entries still queued do nothing
};

namespace {

// Takes `request` back from its cancel routine; false when Cancel got there first.
bool TakeBack(IoRequest& request) { return static_cast<bool>(request.SetCancelRoutine({})); }

void CompleteAll(const std::vector<IoRequest*>& requests, NTSTATUS status) {
  for (IoRequest* request : requests) request->Complete(status);
}

}  // namespace

void DeviceQueue::State::MakeCurrent(IoRequest& request) {
  current = &request;
  currentStarted = false;
  // The entry holds the state, so it may run after the queue is gone; it then does nothing.
  dispatcher.Post([self = shared_from_this(), startGeneration = ++generation] {
    self->Start(startGeneration);
  });
}

void DeviceQueue::State::MakeNextCurrent() {
  current = nullptr;
  while (!waiting.empty()) {
    IoRequest* next = waiting.front();
    waiting.pop_front();
    // One whose cancel routine runs already is that routine's to complete.
    if (TakeBack(*next)) return MakeCurrent(*next);
  }
}

void DeviceQueue::State::Start(std::uint64_t startGeneration) {
  IoRequest* request = nullptr;
  {
    std::lock_guard<std::mutex> guard(mutex);
    // Stale when the queue is gone, or another request (or none) is current since.
    if (closed || current == nullptr || generation != startGeneration || currentStarted) return;
    currentStarted = true;
    startRunning = true;
    request = current;
  }
  start(*request);
  {
    std::lock_guard<std::mutex> guard(mutex);
    startRunning = false;
  }
  startFinished.notify_all();
}

CancelRoutine DeviceQueue::State::CancelWhileWaiting() {
  return [weak = weak_from_this()](IoRequest& request) {
    // Still waiting, unless the queue has just taken it out to make it current or remove it
    // and found this routine gone.
    if (const std::shared_ptr<State> self = weak.lock()) {
      std::lock_guard<std::mutex> guard(self->mutex);
      std::erase(self->waiting, &request);
    }
    request.Complete(STATUS_CANCELLED);
  };
}

DeviceQueue::DeviceQueue(Dispatcher& dispatcher, StartRoutine start)
    : state_(std::make_shared<State>(dispatcher, std::move(start))) {}

DeviceQueue::~DeviceQueue() {
  std::vector<IoRequest*> cancelled;
  {
    std::lock_guard<std::mutex> guard(state_->mutex);
    state_->closed = true;
    for (IoRequest* request : state_->waiting)
      if (TakeBack(*request)) cancelled.push_back(request);
    state_->waiting.clear();
    // A current request whose start routine has not begun was never handed to the driver.
    if (state_->current != nullptr && !state_->currentStarted) cancelled.push_back(state_->current);
    state_->current = nullptr;
  }
  CompleteAll(cancelled, STATUS_CANCELLED);
  // On the dispatcher thread a running start routine can only be the caller's own.
  if (state_->dispatcher.OnDispatcherThread()) return;
  std::unique_lock<std::mutex> lock(state_->mutex);
  state_->startFinished.wait(lock, [this] { return !state_->startRunning; });
}

NTSTATUS DeviceQueue::Insert(IoRequest& request) {
  bool cancelled = false;
  {
    std::lock_guard<std::mutex> guard(state_->mutex);
    // A request that arrives while the queue is going (from a start routine it waits for)
    // would never start.
    if (state_->closed || request.IsCancelled()) {
      cancelled = true;
    } else if (state_->current == nullptr) {
      state_->MakeCurrent(request);
    } else {
      state_->waiting.push_back(&request);
      request.SetCancelRoutine(state_->CancelWhileWaiting());
      // A Cancel between the check above and the routine's installation found no routine to
      // call: the request is still ours to take back, unless a Cancel since has taken it.
      if (request.IsCancelled() && TakeBack(request)) {
        state_->waiting.pop_back();
        cancelled = true;
      }
    }
  }
  if (cancelled) request.Complete(STATUS_CANCELLED);
  return STATUS_PENDING;
}

void DeviceQueue::StartNext() {
  std::lock_guard<std::mutex> guard(state_->mutex);
  state_->MakeNextCurrent();
}

IoRequest* DeviceQueue::Current() const {
  std::lock_guard<std::mutex> guard(state_->mutex);
  return state_->current;
}

void DeviceQueue::RemoveByFile(const FileObject* file, NTSTATUS status) {
  std::vector<IoRequest*> removed;
  {
    std::lock_guard<std::mutex> guard(state_->mutex);
    std::erase_if(state_->waiting, [&](IoRequest* request) {
      if (file != nullptr && request->file != file) return false;
      // Taken out either way: one whose cancel routine runs already is that routine's.
      if (TakeBack(*request)) removed.push_back(request);
      return true;
    });
  }
  CompleteAll(removed, status);
}

std::size_t DeviceQueue::Waiting() const {
  std::lock_guard<std::mutex> guard(state_->mutex);
  return state_->waiting.size();
}

}  // namespace nt
