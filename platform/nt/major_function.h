// The major function codes of I/O requests, with the numeric values the kernel gives them: a
// driver registers one dispatch routine per code, and every request carries one.
#pragma once

#include <cstdint>

namespace nt {

using MajorFunction = std::uint8_t;

// The codes run from 0x00 to 0x1B without a gap, so a table with one routine per code can be
// indexed by the code itself. The values are the kernel's and must not be renumbered.
inline constexpr MajorFunction IRP_MJ_CREATE = 0x00;
inline constexpr MajorFunction IRP_MJ_CREATE_NAMED_PIPE = 0x01;
inline constexpr MajorFunction IRP_MJ_CLOSE = 0x02;
inline constexpr MajorFunction IRP_MJ_READ = 0x03;
inline constexpr MajorFunction IRP_MJ_WRITE = 0x04;
inline constexpr MajorFunction IRP_MJ_QUERY_INFORMATION = 0x05;
inline constexpr MajorFunction IRP_MJ_SET_INFORMATION = 0x06;
inline constexpr MajorFunction IRP_MJ_QUERY_EA = 0x07;
inline constexpr MajorFunction IRP_MJ_SET_EA = 0x08;
inline constexpr MajorFunction IRP_MJ_FLUSH_BUFFERS = 0x09;
inline constexpr MajorFunction IRP_MJ_QUERY_VOLUME_INFORMATION = 0x0A;
inline constexpr MajorFunction IRP_MJ_SET_VOLUME_INFORMATION = 0x0B;
inline constexpr MajorFunction IRP_MJ_DIRECTORY_CONTROL = 0x0C;
inline constexpr MajorFunction IRP_MJ_FILE_SYSTEM_CONTROL = 0x0D;
inline constexpr MajorFunction IRP_MJ_DEVICE_CONTROL = 0x0E;
inline constexpr MajorFunction IRP_MJ_INTERNAL_DEVICE_CONTROL = 0x0F;
inline constexpr MajorFunction IRP_MJ_SHUTDOWN = 0x10;
inline constexpr MajorFunction IRP_MJ_LOCK_CONTROL = 0x11;
// Numeric order is not the order of sending: when a handle is closed, ObjectNameSpace::Close sends
// this code, 0x12, first and IRP_MJ_CLOSE, 0x02, after it.
inline constexpr MajorFunction IRP_MJ_CLEANUP = 0x12;
inline constexpr MajorFunction IRP_MJ_CREATE_MAILSLOT = 0x13;
inline constexpr MajorFunction IRP_MJ_QUERY_SECURITY = 0x14;
inline constexpr MajorFunction IRP_MJ_SET_SECURITY = 0x15;
inline constexpr MajorFunction IRP_MJ_POWER = 0x16;
inline constexpr MajorFunction IRP_MJ_SYSTEM_CONTROL = 0x17;
inline constexpr MajorFunction IRP_MJ_DEVICE_CHANGE = 0x18;
inline constexpr MajorFunction IRP_MJ_QUERY_QUOTA = 0x19;
inline constexpr MajorFunction IRP_MJ_SET_QUOTA = 0x1A;
inline constexpr MajorFunction IRP_MJ_PNP = 0x1B;
// The highest code, not the number of codes: a table indexed by code needs 0x1B + 1 = 28 entries.
// MajorFunction is an octet and can hold values up to 0xFF, so a code must be compared with this
// before it is used as an index.
inline constexpr MajorFunction IRP_MJ_MAXIMUM_FUNCTION = IRP_MJ_PNP;

}  // namespace nt
