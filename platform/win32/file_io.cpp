/*
 * Maps the Win32 file and event calls onto EndpointFile connections and Event objects found by
 * handle. CreateFile opens a connection and files it under a new handle; reads, writes and control
 * requests then become frames that go through Request, which waits for the completion or leaves it
 * to the OVERLAPPED. A call takes its own shared reference to the object behind the handle, so a
 * CloseHandle on another thread cannot destroy it in mid-call. Error number and problem text are
 * kept per thread.
 */
#include "platform/win32/file_io.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <string>

#include "platform/nt/io_endpoint_protocol.h"
#include "platform/win32/endpoint_file.h"
#include "platform/win32/handles.h"

namespace win32 {

// Output lands in the caller's buffer as the octets came over the wire.
static_assert(std::endian::native == std::endian::little, "the endpoint's records are little-endian");

namespace {

thread_local DWORD lastError = ERROR_SUCCESS;
thread_local std::string lastEndpointProblem;

// Returns FALSE so that a caller can record the error and return in one expression. Success mostly
// leaves the earlier number standing; CreateFile resets it.
BOOL Fail(DWORD error) {
  lastError = error;
  return FALSE;
}

// TRUE for a status of the success range; otherwise FALSE and its error number.
BOOL Outcome(nt::NTSTATUS status) { return nt::NT_SUCCESS(status) ? TRUE : Fail(nt::Win32ErrorFromStatus(status)); }

// The name the endpoint opens for a Win32 file name; empty when it names no device.
std::string DeviceName(std::string_view fileName) {
  constexpr std::string_view kDevicePrefix = "\\\\.\\";
  if (fileName.starts_with(kDevicePrefix)) {
    return fileName.size() > kDevicePrefix.size() ? std::string(fileName) : std::string();
  }
  // A bare "COM5" becomes "\\.\COM5", while "COM5:" or "dir/COM5" gives an empty name. What
  // follows an explicit prefix is passed on unchecked.
  if (fileName.empty() || fileName.find_first_of("\\/:") != std::string_view::npos) return {};
  return std::string(kDevicePrefix) + std::string(fileName);
}

void Store(DWORD* to, std::uint64_t value) {
  if (to != nullptr) *to = static_cast<DWORD>(value);
}

// Sends one request and either waits for it (no OVERLAPPED: TRUE or FALSE with its outcome,
// the count in `transferred`) or leaves it in flight (FALSE with ERROR_IO_PENDING).
BOOL Request(EndpointFile& file, nt::EndpointFrame frame, void* output, std::size_t outputRoom, DWORD* transferred,
             OVERLAPPED* overlapped, std::span<const std::uint8_t> data = {}) {
  // Must come before the send: the completion may set the event before Send returns, and a later
  // reset would wipe that signal out.
  if (overlapped != nullptr && overlapped->hEvent != 0) ResetEvent(overlapped->hEvent);
  const auto request = file.Send(std::move(frame), output, outputRoom, overlapped, data);
  if (overlapped != nullptr) return Fail(ERROR_IO_PENDING);
  file.Wait(*request);
  Store(transferred, request->information);
  return Outcome(request->status);
}

// A blocking transfer of any length, as requests of at most kEndpointMaxData one after the
// other; it stops at the first that fails or moves fewer octets than asked.
template <class Piece>
BOOL InPieces(DWORD length, DWORD* transferred, Piece piece) {
  // With a limit of 1 MiB, a length of 2.5 MiB goes as 1, 1 and 0.5; if the second moves only
  // 0.25, the loop stops with 1.25 and that piece's result. The test comes last, so a length of 0
  // still sends one request.
  DWORD done = 0;
  BOOL result = TRUE;
  do {
    const DWORD ask = static_cast<DWORD>(std::min<std::size_t>(length - done, nt::kEndpointMaxData));
    DWORD moved = 0;
    result = piece(done, ask, &moved);
    // Capped so that `done` cannot pass `length`, which would make the unsigned `length - done`
    // wrap around.
    done += std::min(moved, ask);
    if (!result || moved < ask) break;
  } while (done < length);
  Store(transferred, done);
  return result;
}

// Shared by SetEvent and ResetEvent; a file handle yields no event here and fails with
// ERROR_INVALID_HANDLE.
BOOL OnEvent(HANDLE handle, void (Event::*change)()) {
  const std::shared_ptr<Event> event = EventOf(handle);
  if (!event) return Fail(ERROR_INVALID_HANDLE);
  ((*event).*change)();
  return TRUE;
}

// Out of line: GCC 12 at -O3 warns falsely of an overlapping copy when this text is built
// inside CreateFile.
[[gnu::noinline]] std::string NamesNoPort(std::string_view fileName) {
  std::string text = "\"";
  text += fileName;
  text += "\" names no port (a port is COM<n> or \\\\.\\COM<n>)";
  return text;
}

}  // namespace

DWORD GetLastError() { return lastError; }
void SetLastError(DWORD error) { lastError = error; }
const std::string& LastEndpointProblem() { return lastEndpointProblem; }

HANDLE CreateFile(std::string_view fileName, DWORD, DWORD, void*, DWORD, DWORD, HANDLE) {
  const std::string device = DeviceName(fileName);
  if (device.empty()) {
    lastEndpointProblem = NamesNoPort(fileName);
    Fail(ERROR_FILE_NOT_FOUND);
    return INVALID_HANDLE_VALUE;
  }
  std::unique_ptr<EndpointFile> file;
  const nt::NTSTATUS status = EndpointFile::Open(nt::DefaultEndpointSocketPath(), device, file, lastEndpointProblem);
  if (!nt::NT_SUCCESS(status)) {
    Fail(nt::Win32ErrorFromStatus(status));
    return INVALID_HANDLE_VALUE;
  }
  lastEndpointProblem.clear();
  lastError = ERROR_SUCCESS;
  // The table gets shared ownership, because calls in progress on other threads keep references of
  // their own.
  return AddHandle(std::shared_ptr<EndpointFile>(std::move(file)));
}

BOOL ReadFile(HANDLE handle, void* buffer, DWORD bytesToRead, DWORD* bytesRead, OVERLAPPED* overlapped) {
  const std::shared_ptr<EndpointFile> file = FileOf(handle);
  if (!file) return Fail(ERROR_INVALID_HANDLE);
  const auto piece = [&](DWORD at, DWORD length, DWORD* got) {
    return Request(*file, nt::EndpointFrame{.kind = nt::EndpointFrameKind::Read, .length = length},
                   static_cast<std::uint8_t*>(buffer) + at, length, got, overlapped);
  };
  if (overlapped == nullptr) return InPieces(bytesToRead, bytesRead, piece);
  // One OVERLAPPED records one outcome, so an overlapped read cannot be split into pieces as a
  // blocking one is.
  if (bytesToRead > nt::kEndpointMaxData) return Fail(ERROR_INVALID_PARAMETER);
  return piece(0, bytesToRead, nullptr);
}

BOOL WriteFile(HANDLE handle, const void* buffer, DWORD bytesToWrite, DWORD* bytesWritten, OVERLAPPED* overlapped) {
  const std::shared_ptr<EndpointFile> file = FileOf(handle);
  if (!file) return Fail(ERROR_INVALID_HANDLE);
  const auto piece = [&](DWORD at, DWORD length, DWORD* put) {
    // The octets go out from the caller's buffer, which outlives the sending.
    const std::span<const std::uint8_t> data(static_cast<const std::uint8_t*>(buffer) + at, length);
    return Request(*file, nt::EndpointFrame{.kind = nt::EndpointFrameKind::Write}, nullptr, 0, put, overlapped, data);
  };
  if (overlapped == nullptr) return InPieces(bytesToWrite, bytesWritten, piece);
  if (bytesToWrite > nt::kEndpointMaxData) return Fail(ERROR_INVALID_PARAMETER);
  return piece(0, bytesToWrite, nullptr);
}

BOOL DeviceIoControl(HANDLE handle, DWORD ioControlCode, const void* inBuffer, DWORD inBufferSize, void* outBuffer,
                     DWORD outBufferSize, DWORD* bytesReturned, OVERLAPPED* overlapped) {
  const std::shared_ptr<EndpointFile> file = FileOf(handle);
  if (!file) return Fail(ERROR_INVALID_HANDLE);
  // A null buffer passes when its size is 0, as for requests without input or output. Control
  // requests are not split, so each size must fit one frame.
  if (inBufferSize > nt::kEndpointMaxData || outBufferSize > nt::kEndpointMaxData ||
      (inBuffer == nullptr && inBufferSize != 0) || (outBuffer == nullptr && outBufferSize != 0)) {
    return Fail(ERROR_INVALID_PARAMETER);
  }
  nt::EndpointFrame frame{.kind = nt::EndpointFrameKind::DeviceControl, .controlCode = ioControlCode,
                          .outputLength = outBufferSize};
  const auto* input = static_cast<const std::uint8_t*>(inBuffer);
  if (inBufferSize != 0) frame.data.assign(input, input + inBufferSize);
  return Request(*file, std::move(frame), outBuffer, outBufferSize, bytesReturned, overlapped);
}

BOOL GetOverlappedResult(HANDLE handle, OVERLAPPED* overlapped, DWORD* bytesTransferred, BOOL wait) {
  const std::shared_ptr<EndpointFile> file = FileOf(handle);
  if (!file) return Fail(ERROR_INVALID_HANDLE);
  if (overlapped == nullptr) return Fail(ERROR_INVALID_PARAMETER);
  if (wait) file->WaitOverlapped(*overlapped);
  nt::NTSTATUS status = nt::STATUS_PENDING;
  std::uint64_t information = 0;
  // Without `wait` this is a plain poll: a pending request leaves `bytesTransferred` untouched.
  if (!file->OverlappedDone(*overlapped, status, information)) return Fail(ERROR_IO_INCOMPLETE);
  Store(bytesTransferred, information);
  return Outcome(status);
}

BOOL CancelIo(HANDLE handle) {
  const std::shared_ptr<EndpointFile> file = FileOf(handle);
  if (!file) return Fail(ERROR_INVALID_HANDLE);
  // Only sends the cancels, so TRUE does not mean the requests have ended, and it is also returned
  // when there were none.
  file->CancelFromThisThread();
  return TRUE;
}

BOOL CloseHandle(HANDLE handle) {
  HandleObject object;
  // The handle leaves the table before the close, which may block, so a second CloseHandle on it
  // fails instead of closing twice. An event needs no more than its reference dropped.
  if (!RemoveHandle(handle, object)) return Fail(ERROR_INVALID_HANDLE);
  if (const auto* file = std::get_if<std::shared_ptr<EndpointFile>>(&object)) (*file)->Close();
  return TRUE;
}

HANDLE CreateEvent(void*, BOOL manualReset, BOOL initialState, const char* name) {
  if (name != nullptr) {
    Fail(ERROR_INVALID_PARAMETER);
    // Failure is 0 here, not INVALID_HANDLE_VALUE as in CreateFile, so callers must test the two
    // differently.
    return 0;
  }
  return AddHandle(std::make_shared<Event>(manualReset != FALSE, initialState != FALSE));
}

BOOL SetEvent(HANDLE handle) { return OnEvent(handle, &Event::Set); }
BOOL ResetEvent(HANDLE handle) { return OnEvent(handle, &Event::Reset); }

DWORD WaitForSingleObject(HANDLE handle, DWORD milliseconds) {
  const std::shared_ptr<Event> event = EventOf(handle);
  if (!event) {
    Fail(ERROR_INVALID_HANDLE);
    return WAIT_FAILED;
  }
  // INFINITE is passed as a flag of its own, because 0xFFFFFFFF taken as milliseconds would be a
  // finite wait of about 49.7 days.
  return event->Wait(std::chrono::milliseconds(milliseconds), milliseconds == INFINITE) ? WAIT_OBJECT_0 : WAIT_TIMEOUT;
}

}  // namespace win32
