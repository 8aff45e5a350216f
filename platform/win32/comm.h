// The communications functions of the Win32 layer: a serial port's time-outs, events, modem
// lines and queues, each sent to the port as its standard serial device-control request (see
// file_io.h for handles, results and overlapped requests).
#pragma once

#include "platform/win32/file_io.h"

namespace win32 {

// The five time-outs of a port, in milliseconds (see the port's read and write paths).
struct COMMTIMEOUTS {
  DWORD ReadIntervalTimeout = 0;
  DWORD ReadTotalTimeoutMultiplier = 0;
  DWORD ReadTotalTimeoutConstant = 0;
  DWORD WriteTotalTimeoutMultiplier = 0;
  DWORD WriteTotalTimeoutConstant = 0;
};

BOOL SetCommTimeouts(HANDLE file, const COMMTIMEOUTS* timeouts);
BOOL GetCommTimeouts(HANDLE file, COMMTIMEOUTS* timeouts);

// Events of SetCommMask and WaitCommEvent.
inline constexpr DWORD EV_RXCHAR = 0x0001;
inline constexpr DWORD EV_RXFLAG = 0x0002;
inline constexpr DWORD EV_TXEMPTY = 0x0004;
inline constexpr DWORD EV_CTS = 0x0008;
inline constexpr DWORD EV_DSR = 0x0010;
inline constexpr DWORD EV_RLSD = 0x0020;
inline constexpr DWORD EV_BREAK = 0x0040;
inline constexpr DWORD EV_ERR = 0x0080;
inline constexpr DWORD EV_RING = 0x0100;

// Sets the events a wait waits for; a wait in flight completes (with 0 events).
BOOL SetCommMask(HANDLE file, DWORD eventMask);
BOOL GetCommMask(HANDLE file, DWORD* eventMask);
// Waits until one of the events of the mask happens and stores the ones that did; with an
// OVERLAPPED, `eventMask` is written when the wait completes and must stay valid until then.
BOOL WaitCommEvent(HANDLE file, DWORD* eventMask, OVERLAPPED* overlapped);

// EscapeCommFunction's functions.
inline constexpr DWORD SETXOFF = 1;
inline constexpr DWORD SETXON = 2;
inline constexpr DWORD SETRTS = 3;
inline constexpr DWORD CLRRTS = 4;
inline constexpr DWORD SETDTR = 5;
inline constexpr DWORD CLRDTR = 6;
inline constexpr DWORD SETBREAK = 8;
inline constexpr DWORD CLRBREAK = 9;

// Raises or drops DTR or RTS, starts or ends a break, acts as if XOFF or XON had been received.
// Another function fails with ERROR_INVALID_PARAMETER.
BOOL EscapeCommFunction(HANDLE file, DWORD function);

// GetCommModemStatus's bits: the lines the other side drives.
inline constexpr DWORD MS_CTS_ON = 0x0010;
inline constexpr DWORD MS_DSR_ON = 0x0020;
inline constexpr DWORD MS_RING_ON = 0x0040;
inline constexpr DWORD MS_RLSD_ON = 0x0080;

// The port's modem status register as the port reports it.
BOOL GetCommModemStatus(HANDLE file, DWORD* modemStatus);

// PurgeComm's flags.
inline constexpr DWORD PURGE_TXABORT = 0x0001;
inline constexpr DWORD PURGE_RXABORT = 0x0002;
inline constexpr DWORD PURGE_TXCLEAR = 0x0004;
inline constexpr DWORD PURGE_RXCLEAR = 0x0008;

BOOL PurgeComm(HANDLE file, DWORD flags);

}  // namespace win32
