// A driver-managed request queue: the requests of one kind on one device (its reads, its writes,
// its waits) wait in the order they arrived, and one at a time is in progress. The request that
// becomes current is handed to the start routine on the dispatcher (standing for dispatch
// level); the driver completes it when it is done and calls StartNext, which hands over the next
// one. A request waiting in the queue can be cancelled (it then completes with STATUS_CANCELLED)
// and the waiting requests of one handle can be taken out together (clean-up of that handle).
//
// Callable from any thread. The start routine is never called with the queue's lock held, and
// never for a request that was cancelled or removed while it waited.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>

#include "platform/nt/io_request.h"
#include "platform/nt/nt_status.h"

namespace nt {

class Dispatcher;
class FileObject;

class DeviceQueue {
 public:
  using StartRoutine = std::function<void(IoRequest& request)>;

  DeviceQueue(Dispatcher& dispatcher, StartRoutine start);
  // Completes the waiting requests with STATUS_CANCELLED and waits until no start routine of
  // this queue runs or is queued. The request in progress, if any, is the driver's to complete;
  // one whose start routine has not begun yet never reaches the driver, so it is completed with
  // STATUS_CANCELLED here instead of being started. On the dispatcher thread only the caller's
  // own start routine can be running, and it is not waited for.
  ~DeviceQueue();
  DeviceQueue(const DeviceQueue&) = delete;
  DeviceQueue& operator=(const DeviceQueue&) = delete;

  // Takes `request`: when nothing is in progress it becomes current and the start routine is
  // queued on the dispatcher; otherwise it waits, cancellable, behind the others. Returns
  // STATUS_PENDING. A request cancelled before it arrives completes with STATUS_CANCELLED.
  NTSTATUS Insert(IoRequest& request);
  // The current request is done (its driver completed it, or handed it on): the next waiting
  // request becomes current and is started on the dispatcher; with none, nothing is in progress.
  void StartNext();
  // The request in progress; null when none.
  IoRequest* Current() const;
  // Completes the waiting requests that came through `file` (every waiting request when null)
  // with `status`; the request in progress is left alone.
  void RemoveByFile(const FileObject* file, NTSTATUS status = STATUS_CANCELLED);
  std::size_t Waiting() const;

 private:
  // Shared with the dispatcher entries that start requests and with the cancel routines of
  // waiting requests, both of which may outlive the queue.
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace nt
