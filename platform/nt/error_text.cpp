/*
 * Turns Win32 error numbers and NT statuses into short English phrases, for messages a person
 * reads. Two constant tables pair each code with its words; a lookup walks its table from the top
 * and falls back to a fixed phrase when no row matches. The two describing functions call these
 * lookups and put the number beside the words. Nothing here changes after compilation, so calls
 * need no order and no lock.
 */
#include "platform/nt/error_text.h"

#include <array>
#include <cstdio>

namespace nt {

namespace {

// One row of the Win32 table. The text points at a string literal, so a pointer handed out from it
// stays valid for the whole run and is not the caller's to free.
struct Win32Meaning {
  std::uint32_t error;
  const char* text;
};

// Every number Win32ErrorFromStatus gives, those the Win32 layer sets itself, and those of the
// registry functions; worded for a serial port, which is what programs open through us.
constexpr Win32Meaning kWin32Meanings[] = {
    {kWin32Success, "the operation completed"},
    {kWin32InvalidFunction, "the port does not support this request"},
    {kWin32FileNotFound, "the port does not exist"},
    {kWin32TooManyOpenFiles, "too many handles are open"},
    {kWin32AccessDenied, "access is denied"},
    {6, "the handle is not open"},  // ERROR_INVALID_HANDLE
    {kWin32GenFailure, "the device failed"},
    {kWin32InvalidParameter, "a parameter is not valid"},
    {121, "the semaphore time-out expired"},  // ERROR_SEM_TIMEOUT
    {kWin32InsufficientBuffer, "the buffer is too small for the answer"},
    {kWin32Busy, "the port is busy"},
    {kWin32MoreData, "more data is available than the buffer holds"},
    {kWin32MessageNotFound, "the driver's status has no Win32 error of its own"},
    {kWin32OperationAborted, "the request was cancelled"},
    {996, "the overlapped request has not completed yet"},  // ERROR_IO_INCOMPLETE
    {kWin32IoPending, "the overlapped request is in progress"},
    {1016, "the registry store cannot be read or written"},  // ERROR_REGISTRY_IO_FAILED
    {1021, "a key under a volatile key must be volatile too"},  // ERROR_CHILD_MUST_BE_VOLATILE
    {kWin32DeviceNotConnected, "the device is not connected (the link or quenby went away)"},
    {kWin32NoSystemResources, "not enough resources to carry out the request"},
    {kWin32Timeout, "the request timed out"},
    {1630, "the value has another type"},  // ERROR_UNSUPPORTED_TYPE
};

struct StatusMeaning {
  NTSTATUS status;
  const char* text;
};

// Row order carries no meaning as long as each status appears once; with a duplicate, the upper
// row would win. A status without a row still gets an answer, the fallback of NtStatusText.
constexpr StatusMeaning kStatusMeanings[] = {
    {STATUS_SUCCESS, "success"},
    {STATUS_TIMEOUT, "the wait timed out"},
    {STATUS_PENDING, "the request is in progress"},
    {STATUS_BUFFER_OVERFLOW, "more data than the buffer holds"},
    {STATUS_DEVICE_BUSY, "the device is busy"},
    {STATUS_UNSUCCESSFUL, "the request failed"},
    {STATUS_NOT_IMPLEMENTED, "the request is not implemented"},
    {STATUS_INVALID_PARAMETER, "a parameter is not valid"},
    {STATUS_NO_SUCH_DEVICE, "no such device"},
    {STATUS_INVALID_DEVICE_REQUEST, "the device does not take this request"},
    {STATUS_ACCESS_DENIED, "access denied"},
    {STATUS_BUFFER_TOO_SMALL, "the buffer is too small"},
    {STATUS_OBJECT_NAME_INVALID, "the name is not valid"},
    {STATUS_OBJECT_NAME_NOT_FOUND, "no object of that name"},
    {STATUS_OBJECT_NAME_COLLISION, "the name is taken already"},
    {STATUS_PORT_DISCONNECTED, "the port was disconnected"},
    {STATUS_DELETE_PENDING, "the object is being deleted"},
    {STATUS_INSUFFICIENT_RESOURCES, "not enough resources"},
    {STATUS_DEVICE_NOT_CONNECTED, "the device is not connected"},
    {STATUS_IO_TIMEOUT, "the request timed out"},
    {STATUS_TOO_MANY_OPENED_FILES, "too many handles are open"},
    {STATUS_CANCELLED, "the request was cancelled"},
    {STATUS_NO_MEDIA_IN_DEVICE, "there is no medium in the device"},
};

}  // namespace

// The result is never null, which lets DescribeWin32Error append it without a check.
const char* Win32ErrorText(std::uint32_t error) {
  for (const Win32Meaning& meaning : kWin32Meanings) {
    if (meaning.error == error) return meaning.text;
  }
  return "an unknown error";
}

const char* NtStatusText(NTSTATUS status) {
  for (const StatusMeaning& meaning : kStatusMeanings) {
    if (meaning.status == status) return meaning.text;
  }
  return "an unknown status";
}

std::string DescribeWin32Error(std::uint32_t error) {
  // The number is written in decimal: 121 gives "error 121 (the semaphore time-out expired)".
  return "error " + std::to_string(error) + " (" + Win32ErrorText(error) + ")";
}

std::string DescribeNtStatus(NTSTATUS status) {
  // "0x", eight digits and the closing zero take 11 of the 16 characters, so the code is never cut
  // short.
  std::array<char, 16> code{};
  // %X expects an unsigned argument, hence the cast, which keeps the bit pattern. The padding to
  // eight digits shows a small status such as 0x102 as 0x00000102.
  std::snprintf(code.data(), code.size(), "0x%08X", static_cast<unsigned>(status));
  return "status " + std::string(code.data()) + " (" + NtStatusText(status) + ")";
}

}  // namespace nt
