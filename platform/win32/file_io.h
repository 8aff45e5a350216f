// The file functions of the Win32 layer: how a program opens a port device of quenby and sends
// it reads, writes and device-control requests, in the shape of the Win32 calls the system's
// programs were written against.
//
// Where the devices are: quenby serves them on a Unix socket (its I/O endpoint). Its path is
// the environment variable QUENBY_IO_SOCKET when set, else "quenby/io" in $XDG_RUNTIME_DIR,
// else "/tmp/quenby-<uid>/io". CreateFile reads it at each call.
//
// Names: "\\.\COM5" and the bare "COM5" both open the port COM5 (any name without a backslash is
// taken as a device name: "BTCOM99"). Other names give ERROR_FILE_NOT_FOUND, as does a port
// that does not exist or a quenby that is not running (no socket, nobody listening on it,
// something else in its place, a path too long for a socket address): to a program, the port is
// not there. A port another handle holds exclusively gives ERROR_ACCESS_DENIED, and so does a
// socket that may not be quenby's: its folder or the socket belonging to another user than the
// program's own, root or the driver's service user (QUENBY_SERVICE_USER, default quenby), or
// writable by group or others, or a server running as another user; nothing is sent there. quenby serves at
// most 32 handles per user and 128 in all: beyond that, ERROR_TOO_MANY_OPEN_FILES. What exactly went
// wrong, in words, is LastEndpointProblem's.
//
// Handles are small integers of ours, never reused within the process; 0 and
// INVALID_HANDLE_VALUE are never handles. Each file handle is its own connection to quenby.
// Every call is safe from several threads on one handle at once: a reader thread and a writer
// thread, as serial programs have, each wait for their own request only.
//
// Results: functions return TRUE or FALSE; after FALSE, GetLastError (per thread) gives the
// Win32 error number of the request's NT status (STATUS_CANCELLED: ERROR_OPERATION_ABORTED, and
// so on). A status of the success range (STATUS_TIMEOUT for a read that timed out with part of
// its data, say) is TRUE. A handle whose connection to quenby broke fails every request with
// ERROR_DEVICE_NOT_CONNECTED.
//
// Overlapped requests: pass an OVERLAPPED. The call returns FALSE with ERROR_IO_PENDING at once
// (always: even a request the device finishes at once completes later), the buffer and the
// OVERLAPPED must then stay valid until the request completes. The event (when hEvent is set)
// is reset at the call and set at completion; GetOverlappedResult gives the outcome, waiting
// for it when asked to. A handle need not be opened with
// FILE_FLAG_OVERLAPPED for overlapped requests.
//
// Limits: one overlapped or device-control request carries at most 1 MiB either way (more:
// ERROR_INVALID_PARAMETER). A blocking ReadFile or WriteFile of more is sent as several
// requests one after the other; it stops at the first that fails or transfers less than asked,
// so a read's time-outs run for each MiB.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace win32 {

using DWORD = std::uint32_t;
using BOOL = int;
using ULONG_PTR = std::uintptr_t;
using HANDLE = std::intptr_t;

inline constexpr BOOL TRUE = 1;
inline constexpr BOOL FALSE = 0;
inline constexpr HANDLE INVALID_HANDLE_VALUE = -1;

// Error numbers (GetLastError).
inline constexpr DWORD ERROR_SUCCESS = 0;
inline constexpr DWORD ERROR_INVALID_FUNCTION = 1;
inline constexpr DWORD ERROR_FILE_NOT_FOUND = 2;
inline constexpr DWORD ERROR_TOO_MANY_OPEN_FILES = 4;
inline constexpr DWORD ERROR_ACCESS_DENIED = 5;
inline constexpr DWORD ERROR_INVALID_HANDLE = 6;
inline constexpr DWORD ERROR_GEN_FAILURE = 31;
inline constexpr DWORD ERROR_INVALID_PARAMETER = 87;
inline constexpr DWORD ERROR_INSUFFICIENT_BUFFER = 122;
inline constexpr DWORD ERROR_SEM_TIMEOUT = 121;
inline constexpr DWORD ERROR_BUSY = 170;
inline constexpr DWORD ERROR_MORE_DATA = 234;
inline constexpr DWORD ERROR_OPERATION_ABORTED = 995;
inline constexpr DWORD ERROR_IO_INCOMPLETE = 996;
inline constexpr DWORD ERROR_IO_PENDING = 997;
inline constexpr DWORD ERROR_DEVICE_NOT_CONNECTED = 1167;
inline constexpr DWORD ERROR_TIMEOUT = 1460;

// CreateFile arguments; they are accepted and otherwise ignored: a port is opened for reading
// and writing, its sharing is the device's (an exclusive port opened twice gives
// ERROR_ACCESS_DENIED).
inline constexpr DWORD GENERIC_READ = 0x80000000u;
inline constexpr DWORD GENERIC_WRITE = 0x40000000u;
inline constexpr DWORD OPEN_EXISTING = 3;
inline constexpr DWORD FILE_ATTRIBUTE_NORMAL = 0x80;
inline constexpr DWORD FILE_FLAG_OVERLAPPED = 0x40000000u;

// WaitForSingleObject.
inline constexpr DWORD INFINITE = 0xFFFFFFFFu;
inline constexpr DWORD WAIT_OBJECT_0 = 0;
inline constexpr DWORD WAIT_TIMEOUT = 258;
inline constexpr DWORD WAIT_FAILED = 0xFFFFFFFFu;

// The state of one overlapped request. Internal holds its NT status (STATUS_PENDING until it
// completes), InternalHigh the octets transferred; read them through GetOverlappedResult.
// Offset and OffsetHigh are ignored (a port has no position).
struct OVERLAPPED {
  ULONG_PTR Internal = 0;
  ULONG_PTR InternalHigh = 0;
  DWORD Offset = 0;
  DWORD OffsetHigh = 0;
  HANDLE hEvent = 0;
};

HANDLE CreateFile(std::string_view fileName, DWORD desiredAccess, DWORD shareMode, void* securityAttributes,
                  DWORD creationDisposition, DWORD flagsAndAttributes, HANDLE templateFile);

// `bytesRead` / `bytesWritten` may be null; with an OVERLAPPED they are left alone.
BOOL ReadFile(HANDLE file, void* buffer, DWORD bytesToRead, DWORD* bytesRead, OVERLAPPED* overlapped);
BOOL WriteFile(HANDLE file, const void* buffer, DWORD bytesToWrite, DWORD* bytesWritten, OVERLAPPED* overlapped);

// Sends a device-control request: `inBuffer` is copied out at the call, up to `outBufferSize`
// octets of output land in `outBuffer` when it completes.
BOOL DeviceIoControl(HANDLE device, DWORD ioControlCode, const void* inBuffer, DWORD inBufferSize, void* outBuffer,
                     DWORD outBufferSize, DWORD* bytesReturned, OVERLAPPED* overlapped);

// The outcome of an overlapped request of `file`: FALSE with ERROR_IO_INCOMPLETE while it is
// in flight and `wait` is FALSE; with `wait` TRUE it waits for the completion.
BOOL GetOverlappedResult(HANDLE file, OVERLAPPED* overlapped, DWORD* bytesTransferred, BOOL wait);

// Cancels the requests of `file` that the calling thread sent and that are still in flight;
// each completes with ERROR_OPERATION_ABORTED (unless it completed first).
BOOL CancelIo(HANDLE file);

// Closes a file handle (the port's clean-up and close run; this waits for them, which may take
// the device a while) or an event handle. Requests still in flight complete with
// ERROR_OPERATION_ABORTED.
BOOL CloseHandle(HANDLE object);

// Events for overlapped requests (unnamed only).
HANDLE CreateEvent(void* securityAttributes, BOOL manualReset, BOOL initialState, const char* name);
BOOL SetEvent(HANDLE event);
BOOL ResetEvent(HANDLE event);
// WAIT_OBJECT_0 once the event is set (an auto-reset event is reset again), WAIT_TIMEOUT after
// `milliseconds`, WAIT_FAILED for a handle that is no event.
DWORD WaitForSingleObject(HANDLE object, DWORD milliseconds);

DWORD GetLastError();
void SetLastError(DWORD error);

// Why the last CreateFile of this thread failed, in words that name the socket and the port
// ("quenby at /run/user/1000/quenby/io has no port COM9", "no quenby serves /tmp/quenby-0/io
// (the socket does not exist)", "port COM5 is in use (opened by another program)"), for the
// program to show beside the error number; empty after a CreateFile that succeeded.
const std::string& LastEndpointProblem();

}  // namespace win32
