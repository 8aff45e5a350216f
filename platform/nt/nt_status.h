// NT status codes as the driver's code knows them, with their numeric values, and the Win32
// error number each one becomes when a request completes back to a program.
#pragma once

#include <cstdint>

namespace nt {

using NTSTATUS = std::int32_t;

// The high two bits give the severity: 00 success, 01 informational, 10 warning, 11 error.
// Success and informational values are non-negative, so a sign test separates them.
inline constexpr NTSTATUS STATUS_SUCCESS = 0x00000000;
inline constexpr NTSTATUS STATUS_TIMEOUT = 0x00000102;
inline constexpr NTSTATUS STATUS_PENDING = 0x00000103;
inline constexpr NTSTATUS STATUS_BUFFER_OVERFLOW = static_cast<NTSTATUS>(0x80000005u);
inline constexpr NTSTATUS STATUS_DEVICE_BUSY = static_cast<NTSTATUS>(0x80000011u);
inline constexpr NTSTATUS STATUS_UNSUCCESSFUL = static_cast<NTSTATUS>(0xC0000001u);
inline constexpr NTSTATUS STATUS_NOT_IMPLEMENTED = static_cast<NTSTATUS>(0xC0000002u);
inline constexpr NTSTATUS STATUS_INVALID_PARAMETER = static_cast<NTSTATUS>(0xC000000Du);
inline constexpr NTSTATUS STATUS_NO_SUCH_DEVICE = static_cast<NTSTATUS>(0xC000000Eu);
inline constexpr NTSTATUS STATUS_INVALID_DEVICE_REQUEST = static_cast<NTSTATUS>(0xC0000010u);
inline constexpr NTSTATUS STATUS_ACCESS_DENIED = static_cast<NTSTATUS>(0xC0000022u);
inline constexpr NTSTATUS STATUS_BUFFER_TOO_SMALL = static_cast<NTSTATUS>(0xC0000023u);
inline constexpr NTSTATUS STATUS_OBJECT_NAME_INVALID = static_cast<NTSTATUS>(0xC0000033u);
inline constexpr NTSTATUS STATUS_OBJECT_NAME_NOT_FOUND = static_cast<NTSTATUS>(0xC0000034u);
inline constexpr NTSTATUS STATUS_OBJECT_NAME_COLLISION = static_cast<NTSTATUS>(0xC0000035u);
inline constexpr NTSTATUS STATUS_PORT_DISCONNECTED = static_cast<NTSTATUS>(0xC0000037u);
inline constexpr NTSTATUS STATUS_DELETE_PENDING = static_cast<NTSTATUS>(0xC0000056u);
inline constexpr NTSTATUS STATUS_INSUFFICIENT_RESOURCES = static_cast<NTSTATUS>(0xC000009Au);
inline constexpr NTSTATUS STATUS_DEVICE_NOT_CONNECTED = static_cast<NTSTATUS>(0xC000009Du);
inline constexpr NTSTATUS STATUS_IO_TIMEOUT = static_cast<NTSTATUS>(0xC00000B5u);
inline constexpr NTSTATUS STATUS_TOO_MANY_OPENED_FILES = static_cast<NTSTATUS>(0xC000011Fu);
inline constexpr NTSTATUS STATUS_CANCELLED = static_cast<NTSTATUS>(0xC0000120u);
inline constexpr NTSTATUS STATUS_NO_MEDIA_IN_DEVICE = static_cast<NTSTATUS>(0xC0000178u);

// Success and informational codes (STATUS_PENDING, STATUS_TIMEOUT among them) count as success.
constexpr bool NT_SUCCESS(NTSTATUS status) { return status >= 0; }

// Win32 error numbers that the status codes above turn into.
inline constexpr std::uint32_t kWin32Success = 0;            // ERROR_SUCCESS
inline constexpr std::uint32_t kWin32InvalidFunction = 1;    // ERROR_INVALID_FUNCTION
inline constexpr std::uint32_t kWin32FileNotFound = 2;       // ERROR_FILE_NOT_FOUND
inline constexpr std::uint32_t kWin32TooManyOpenFiles = 4;   // ERROR_TOO_MANY_OPEN_FILES
inline constexpr std::uint32_t kWin32AccessDenied = 5;       // ERROR_ACCESS_DENIED
inline constexpr std::uint32_t kWin32GenFailure = 31;        // ERROR_GEN_FAILURE
inline constexpr std::uint32_t kWin32InvalidParameter = 87;  // ERROR_INVALID_PARAMETER
inline constexpr std::uint32_t kWin32InsufficientBuffer = 122;
inline constexpr std::uint32_t kWin32Busy = 170;
inline constexpr std::uint32_t kWin32MoreData = 234;
inline constexpr std::uint32_t kWin32MessageNotFound = 317;  // ERROR_MR_MID_NOT_FOUND
inline constexpr std::uint32_t kWin32OperationAborted = 995;
inline constexpr std::uint32_t kWin32IoPending = 997;
inline constexpr std::uint32_t kWin32DeviceNotConnected = 1167;
inline constexpr std::uint32_t kWin32NoSystemResources = 1450;
inline constexpr std::uint32_t kWin32Timeout = 1460;

// The Win32 error number a program sees for `status`. A code with no counterpart of its own
// gives ERROR_MR_MID_NOT_FOUND, as the system's own translation does for unknown codes.
constexpr std::uint32_t Win32ErrorFromStatus(NTSTATUS status) {
  switch (status) {
    case STATUS_SUCCESS: return kWin32Success;
    case STATUS_PENDING: return kWin32IoPending;
    case STATUS_TIMEOUT: return kWin32Timeout;
    case STATUS_IO_TIMEOUT: return kWin32Timeout;
    case STATUS_CANCELLED: return kWin32OperationAborted;
    case STATUS_INVALID_PARAMETER: return kWin32InvalidParameter;
    case STATUS_ACCESS_DENIED: return kWin32AccessDenied;
    case STATUS_BUFFER_TOO_SMALL: return kWin32InsufficientBuffer;
    case STATUS_BUFFER_OVERFLOW: return kWin32MoreData;
    case STATUS_OBJECT_NAME_NOT_FOUND: return kWin32FileNotFound;
    case STATUS_NO_SUCH_DEVICE: return kWin32FileNotFound;
    case STATUS_INSUFFICIENT_RESOURCES: return kWin32NoSystemResources;
    case STATUS_DEVICE_BUSY: return kWin32Busy;
    case STATUS_INVALID_DEVICE_REQUEST: return kWin32InvalidFunction;
    case STATUS_NOT_IMPLEMENTED: return kWin32InvalidFunction;
    case STATUS_DEVICE_NOT_CONNECTED: return kWin32DeviceNotConnected;
    case STATUS_UNSUCCESSFUL: return kWin32GenFailure;
    case STATUS_TOO_MANY_OPENED_FILES: return kWin32TooManyOpenFiles;
    default: return kWin32MessageNotFound;
  }
}

}  // namespace nt
