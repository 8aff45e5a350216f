// The outcome of every registry store operation. Errors are results, never exceptions: each
// operation returns a Status, and the Win32 layer turns it into the error code its callers
// expect (Win32ErrorOf).
#pragma once

#include <cstdint>

namespace registry {

enum class Status {
  Success,
  // The key or value does not exist.
  NotFound,
  // A path or name is malformed: an empty component, "." or "..", a backslash inside a name, a
  // control character, a name too long, or a path that names no hive.
  InvalidName,
  // An argument other than a name is unusable: an unknown value type, data that does not fit
  // its type (a string with a NUL in it, a DWORD that is not four octets).
  InvalidParameter,
  // The value exists but has another type than the one asked for.
  TypeMismatch,
  // The caller's buffer is too small; the size needed has been reported.
  MoreData,
  // The operation is not allowed on this key (deleting a hive's root, or a key that still has
  // subkeys with the single-key delete).
  AccessDenied,
  // A key that is not volatile cannot be created under a volatile one: the volatile parent
  // would vanish at the driver host's next start and take it along.
  ChildMustBeVolatile,
  // The database could not be opened, read or written (including another process holding the
  // write lock beyond the busy time-out).
  StoreFailure,
};

// The Win32 error code for `status`: ERROR_SUCCESS 0, ERROR_FILE_NOT_FOUND 2,
// ERROR_ACCESS_DENIED 5, ERROR_INVALID_PARAMETER 87, ERROR_MORE_DATA 234,
// ERROR_REGISTRY_IO_FAILED 1016, ERROR_CHILD_MUST_BE_VOLATILE 1021, ERROR_UNSUPPORTED_TYPE 1630.
std::uint32_t Win32ErrorOf(Status status);

// A short description for logs and test messages.
const char* StatusText(Status status);

}  // namespace registry
