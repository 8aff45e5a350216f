// What the error numbers mean, in words: the Win32 error numbers our layers give programs
// (GetLastError) and the NT statuses behind them. One table for every program that reports an
// error to a person; the numbers themselves stay as programs expect them.
#pragma once

#include <cstdint>
#include <string>

#include "platform/nt/nt_status.h"

namespace nt {

// The meaning of a Win32 error number ("the port does not exist"); "an unknown error" for a
// number no layer of ours gives.
const char* Win32ErrorText(std::uint32_t error);

// The meaning of an NT status ("the request was cancelled"); "an unknown status" for a code
// the system does not name.
const char* NtStatusText(NTSTATUS status);

// "error 2 (the port does not exist)": the number for those who look it up, the meaning beside it.
std::string DescribeWin32Error(std::uint32_t error);

// "status 0xC0000034 (no object of that name)".
std::string DescribeNtStatus(NTSTATUS status);

}  // namespace nt
