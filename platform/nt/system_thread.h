// A system thread: a routine on a thread of its own that ends when it returns. Terminating it
// is the routine's own doing: RequestStop sets the stop request, the routine checks its
// std::stop_token and returns its exit status. Join waits for the routine and gives that status.
#pragma once

#include <functional>
#include <stop_token>
#include <thread>

#include "platform/nt/nt_status.h"

namespace nt {

class SystemThread {
 public:
  using Routine = std::function<NTSTATUS(std::stop_token)>;

  // Starts `routine` at once on its own thread.
  explicit SystemThread(Routine routine);
  // Requests a stop and waits for the routine to return. Must not run on the thread itself.
  ~SystemThread();
  SystemThread(const SystemThread&) = delete;
  SystemThread& operator=(const SystemThread&) = delete;

  // Asks the routine to return; returns whether this was the first request.
  bool RequestStop() { return thread_.request_stop(); }
  // Waits for the routine to return and gives its exit status; later calls give it again.
  // Must not be called on the thread itself.
  NTSTATUS Join();
  bool OnThisThread() const { return std::this_thread::get_id() == thread_.get_id(); }

 private:
  NTSTATUS exitStatus_ = STATUS_PENDING;  // written by the thread, read after the join
  std::jthread thread_;
};

}  // namespace nt
