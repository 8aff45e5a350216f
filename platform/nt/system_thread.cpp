/*
 * Runs a routine on its own thread and keeps its exit status for Join.
 */
#include "platform/nt/system_thread.h"

#include <utility>

namespace nt {

SystemThread::SystemThread(Routine routine)
    : thread_([this, routine = std::move(routine)](std::stop_token stop) {
        exitStatus_ = routine(std::move(stop));
      }) {}

SystemThread::~SystemThread() {
  thread_.request_stop();
  Join();
}

NTSTATUS SystemThread::Join() {
  // A joined thread is no longer joinable, so the destructor may call Join again.
  if (thread_.joinable()) thread_.join();
  return exitStatus_;
}

}  // namespace nt
