// An overlapped request of a port with an event of its own, for the system tests. Should the
// test end while the request is still in flight, it is cancelled and its end awaited, so that the
// OVERLAPPED and the buffer outlive it.
#pragma once

#include "platform/win32/file_io.h"

namespace system_test {

class Overlapped {
 public:
  // Long enough for any request here to end; a request still running after it is a fault.
  static constexpr win32::DWORD kBoundMs = 20000;

  explicit Overlapped(win32::HANDLE file) : file_(file) { state.hEvent = win32::CreateEvent(nullptr, win32::TRUE, win32::FALSE, nullptr); }
  ~Overlapped() {
    win32::DWORD ignored = 0;
    if (!win32::GetOverlappedResult(file_, &state, &ignored, win32::FALSE) && win32::GetLastError() == win32::ERROR_IO_INCOMPLETE) {
      win32::CancelIo(file_);
      win32::GetOverlappedResult(file_, &state, &ignored, win32::TRUE);
    }
    win32::CloseHandle(state.hEvent);
  }
  Overlapped(const Overlapped&) = delete;
  Overlapped& operator=(const Overlapped&) = delete;

  bool Completes() const { return win32::WaitForSingleObject(state.hEvent, kBoundMs) == win32::WAIT_OBJECT_0; }
  // The Win32 error the request ended with (0 for success).
  win32::DWORD Error() {
    win32::DWORD ignored = 0;
    return win32::GetOverlappedResult(file_, &state, &ignored, win32::FALSE) ? 0 : win32::GetLastError();
  }

  win32::OVERLAPPED state;

 private:
  win32::HANDLE file_;
};

}  // namespace system_test
