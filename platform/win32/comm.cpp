/*
 * Turns communications calls into serial device-control requests and sends them through
 * DeviceIoControl, which sets the thread's error number when one fails. Control serves the
 * requests that only send something, ReadValue those that bring back one 32-bit value; time-outs
 * travel as an encoded record of fixed size instead. No state is kept here, and apart from an
 * overlapped WaitCommEvent the calls block until their request completes.
 */
#include "platform/win32/comm.h"

#include <array>
#include <cstdint>

#include "platform/nt/serial_requests.h"

namespace win32 {

namespace {

// A control request without output, blocking.
BOOL Control(HANDLE file, DWORD code, const void* input = nullptr, DWORD inputLength = 0) {
  DWORD returned = 0;
  // DeviceIoControl copies the input into its frame, so callers may pass the address of a by-value
  // parameter, as SetCommMask and PurgeComm do.
  return DeviceIoControl(file, code, input, inputLength, nullptr, 0, &returned, nullptr);
}

// A control request that reads one 32-bit value.
BOOL ReadValue(HANDLE file, DWORD code, DWORD* value) {
  if (value == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  DWORD returned = 0;
  return DeviceIoControl(file, code, nullptr, 0, value, sizeof *value, &returned, nullptr);
}

}  // namespace

BOOL SetCommTimeouts(HANDLE file, const COMMTIMEOUTS* timeouts) {
  if (timeouts == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  std::array<std::uint8_t, nt::SerialTimeouts::kSize> record{};
  // The values go by position, so they must stay in the field order of the struct that
  // EncodeTimeouts takes; a swap of two would still compile.
  nt::EncodeTimeouts({timeouts->ReadIntervalTimeout, timeouts->ReadTotalTimeoutMultiplier,
                      timeouts->ReadTotalTimeoutConstant, timeouts->WriteTotalTimeoutMultiplier,
                      timeouts->WriteTotalTimeoutConstant},
                     record);
  return Control(file, nt::IOCTL_SERIAL_SET_TIMEOUTS, record.data(), record.size());
}

BOOL GetCommTimeouts(HANDLE file, COMMTIMEOUTS* timeouts) {
  if (timeouts == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  std::array<std::uint8_t, nt::SerialTimeouts::kSize> record{};
  DWORD returned = 0;
  // A failed request returns before `*timeouts` is written, so the caller's values stay as they
  // were.
  if (!DeviceIoControl(file, nt::IOCTL_SERIAL_GET_TIMEOUTS, nullptr, 0, record.data(), record.size(), &returned,
                       nullptr)) {
    return FALSE;
  }
  const std::optional<nt::SerialTimeouts> read = nt::DecodeTimeouts(record);
  *timeouts = {read->readIntervalTimeout, read->readTotalTimeoutMultiplier, read->readTotalTimeoutConstant,
               read->writeTotalTimeoutMultiplier, read->writeTotalTimeoutConstant};
  return TRUE;
}

BOOL SetCommMask(HANDLE file, DWORD eventMask) {
  return Control(file, nt::IOCTL_SERIAL_SET_WAIT_MASK, &eventMask, sizeof eventMask);
}

BOOL GetCommMask(HANDLE file, DWORD* eventMask) { return ReadValue(file, nt::IOCTL_SERIAL_GET_WAIT_MASK, eventMask); }

BOOL WaitCommEvent(HANDLE file, DWORD* eventMask, OVERLAPPED* overlapped) {
  if (overlapped == nullptr) return ReadValue(file, nt::IOCTL_SERIAL_WAIT_ON_MASK, eventMask);
  if (eventMask == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  // The count pointer is null because nothing is known yet when this returns; the outcome is
  // fetched later with GetOverlappedResult.
  return DeviceIoControl(file, nt::IOCTL_SERIAL_WAIT_ON_MASK, nullptr, 0, eventMask, sizeof *eventMask, nullptr,
                         overlapped);
}

BOOL EscapeCommFunction(HANDLE file, DWORD function) {
  struct Escape {
    DWORD function;
    std::uint32_t code;
  };
  static constexpr Escape kEscapes[] = {
      {SETXOFF, nt::IOCTL_SERIAL_SET_XOFF},          {SETXON, nt::IOCTL_SERIAL_SET_XON},
      {SETRTS, nt::IOCTL_SERIAL_SET_RTS},            {CLRRTS, nt::IOCTL_SERIAL_CLR_RTS},
      {SETDTR, nt::IOCTL_SERIAL_SET_DTR},            {CLRDTR, nt::IOCTL_SERIAL_CLR_DTR},
      {SETBREAK, nt::IOCTL_SERIAL_SET_BREAK_ON},     {CLRBREAK, nt::IOCTL_SERIAL_SET_BREAK_OFF},
  };
  // SETBREAK (8), for example, finds the break-on request, while 7 matches no row and fails below
  // without anything being sent.
  for (const Escape& escape : kEscapes) {
    if (escape.function == function) return Control(file, escape.code);
  }
  SetLastError(ERROR_INVALID_PARAMETER);
  return FALSE;
}

BOOL GetCommModemStatus(HANDLE file, DWORD* modemStatus) {
  return ReadValue(file, nt::IOCTL_SERIAL_GET_MODEMSTATUS, modemStatus);
}

BOOL PurgeComm(HANDLE file, DWORD flags) { return Control(file, nt::IOCTL_SERIAL_PURGE, &flags, sizeof flags); }

}  // namespace win32
