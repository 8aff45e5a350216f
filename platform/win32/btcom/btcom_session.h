// One open port and everything in flight on it, until the input has ended and the linger time
// is over.
#pragma once

#include "platform/win32/btcom/btcom_options.h"
#include "platform/win32/file_io.h"

namespace btcom {

// Copies both ways on the open `port` until the input has ended and the linger time is over,
// or the port fails; then cancels what is in flight and closes the port. `wake` is an
// auto-reset event of the caller's. The exit status.
int RunSession(const Options& options, win32::HANDLE port, win32::HANDLE wake);

}  // namespace btcom
