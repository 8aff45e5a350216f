// The handle table of the Win32 layer: what each HANDLE of the process stands for (an open file
// or an event), and the events themselves. Handle numbers are never reused, so a stale handle
// fails instead of reaching another object; a call holds its object while it runs, so another
// thread's CloseHandle cannot free it under the call.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <variant>

#include "platform/win32/endpoint_file.h"
#include "platform/win32/file_io.h"

namespace win32 {

class Event {
 public:
  Event(bool manualReset, bool signalled) : manualReset_(manualReset), signalled_(signalled) {}
  void Set();
  void Reset();
  // True once set (taking the signal back for an auto-reset event), false after `bound`.
  bool Wait(std::chrono::milliseconds bound, bool forever);

 private:
  const bool manualReset_;
  std::mutex mutex_;
  std::condition_variable set_;
  bool signalled_;
};

using HandleObject = std::variant<std::shared_ptr<EndpointFile>, std::shared_ptr<Event>>;

HANDLE AddHandle(HandleObject object);
// Null when `handle` is not open or is of the other kind.
std::shared_ptr<EndpointFile> FileOf(HANDLE handle);
std::shared_ptr<Event> EventOf(HANDLE handle);
// Takes the handle out of the table; false when it was not open.
bool RemoveHandle(HANDLE handle, HandleObject& object);

}  // namespace win32
