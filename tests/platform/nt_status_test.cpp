/*
 * Checks how NT status codes become Win32 error numbers, and the words given for both. One table
 * of codes drives two parameterized tests: the first compares numbers and severity, the second
 * asks that each wording differ from the fallback for unknown codes. A separate test takes Win32
 * errors directly and fixes the exact form of the descriptions. The table is constant, so the
 * cases share no changing state and can run in any order.
 */
#include "platform/nt/nt_status.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "platform/nt/error_text.h"
#include "platform/win32/file_io.h"

namespace {

struct StatusCase {
  const char* name;
  nt::NTSTATUS status;
  // Written as a literal rather than taken from the constant, so a changed constant fails the
  // test.
  std::uint32_t value;     // the numeric value the driver's code relies on
  bool success;            // NT_SUCCESS
  std::uint32_t win32;     // the error number a program sees
};

// Success and a zero error are separate matters: PENDING counts as success, yet becomes error 997.
// The rows starting with 0x8 or 0xC have the top bit set and are not successes. 317 is the answer
// for named statuses such as DELETE_PENDING as well as for the two unnamed codes, so 317 alone
// doesn't tell that a status is unknown.
constexpr StatusCase kStatusCases[] = {
    {"SUCCESS", nt::STATUS_SUCCESS, 0x00000000, true, 0},
    {"PENDING", nt::STATUS_PENDING, 0x00000103, true, 997},
    {"TIMEOUT", nt::STATUS_TIMEOUT, 0x00000102, true, 1460},
    {"CANCELLED", nt::STATUS_CANCELLED, 0xC0000120, false, 995},
    {"UNSUCCESSFUL", nt::STATUS_UNSUCCESSFUL, 0xC0000001, false, 31},
    {"NOT_IMPLEMENTED", nt::STATUS_NOT_IMPLEMENTED, 0xC0000002, false, 1},
    {"INVALID_PARAMETER", nt::STATUS_INVALID_PARAMETER, 0xC000000D, false, 87},
    {"NO_SUCH_DEVICE", nt::STATUS_NO_SUCH_DEVICE, 0xC000000E, false, 2},
    {"INVALID_DEVICE_REQUEST", nt::STATUS_INVALID_DEVICE_REQUEST, 0xC0000010, false, 1},
    {"ACCESS_DENIED", nt::STATUS_ACCESS_DENIED, 0xC0000022, false, 5},
    {"BUFFER_TOO_SMALL", nt::STATUS_BUFFER_TOO_SMALL, 0xC0000023, false, 122},
    {"OBJECT_NAME_NOT_FOUND", nt::STATUS_OBJECT_NAME_NOT_FOUND, 0xC0000034, false, 2},
    {"OBJECT_NAME_COLLISION", nt::STATUS_OBJECT_NAME_COLLISION, 0xC0000035, false, 317},
    {"INSUFFICIENT_RESOURCES", nt::STATUS_INSUFFICIENT_RESOURCES, 0xC000009A, false, 1450},
    {"DEVICE_NOT_CONNECTED", nt::STATUS_DEVICE_NOT_CONNECTED, 0xC000009D, false, 1167},
    {"DEVICE_BUSY", nt::STATUS_DEVICE_BUSY, 0x80000011, false, 170},
    {"BUFFER_OVERFLOW", nt::STATUS_BUFFER_OVERFLOW, 0x80000005, false, 234},
    {"NO_MEDIA_IN_DEVICE", nt::STATUS_NO_MEDIA_IN_DEVICE, 0xC0000178, false, 317},
    {"DELETE_PENDING", nt::STATUS_DELETE_PENDING, 0xC0000056, false, 317},
    {"IO_TIMEOUT", nt::STATUS_IO_TIMEOUT, 0xC00000B5, false, 1460},
    {"TOO_MANY_OPENED_FILES", nt::STATUS_TOO_MANY_OPENED_FILES, 0xC000011F, false, 4},
    {"PORT_DISCONNECTED", nt::STATUS_PORT_DISCONNECTED, 0xC0000037, false, 317},
    {"OBJECT_NAME_INVALID", nt::STATUS_OBJECT_NAME_INVALID, 0xC0000033, false, 317},
    // Codes the system never names: unknown to the translation.
    {"unnamed success", 0x00000001, 0x00000001, true, 317},
    {"unnamed error", static_cast<nt::NTSTATUS>(0xC0FFEE00u), 0xC0FFEE00, false, 317},
};

class NtStatusTest : public ::testing::TestWithParam<StatusCase> {};

TEST_P(NtStatusTest, KeepsItsValueSeverityAndWin32Error) {
  const StatusCase& c = GetParam();
  EXPECT_EQ(static_cast<std::uint32_t>(c.status), c.value);
  EXPECT_EQ(nt::NT_SUCCESS(c.status), c.success);
  EXPECT_EQ(nt::Win32ErrorFromStatus(c.status), c.win32);
}

// What a program's user reads beside the number: every Win32 error a status turns into has its
// meaning in the one table, and so does every status the system names.
TEST_P(NtStatusTest, ItAndItsWin32ErrorHaveAMeaningInWords) {
  const StatusCase& c = GetParam();
  // Stands for the fallback wording, so 0xFFFFFFFF must never get a text of its own. 317 does need
  // one, since several rows translate to it.
  const std::string unknownError = nt::Win32ErrorText(0xFFFFFFFFu);
  EXPECT_NE(nt::Win32ErrorText(nt::Win32ErrorFromStatus(c.status)), unknownError);
  // Unnamed codes are held only to the check above. The last row is the very code used for
  // comparison below, so it would be compared with itself and fail.
  if (std::string(c.name).starts_with("unnamed")) return;
  EXPECT_NE(std::string(nt::NtStatusText(c.status)), nt::NtStatusText(static_cast<nt::NTSTATUS>(0xC0FFEE00u)));
}

INSTANTIATE_TEST_SUITE_P(Codes, NtStatusTest, ::testing::ValuesIn(kStatusCases),
                         [](const auto& info) {
                           // GoogleTest accepts only letters, digits and underscores here, and the
                           // names must be unique: "unnamed error" becomes "unnamed_error".
                           std::string name = info.param.name;
                           for (char& ch : name) {
                             if (ch == ' ') ch = '_';
                           }
                           return name;
                         });

// The errors the Win32 layer gives of its own, beside those of statuses, have their meaning too;
// the descriptions put it beside the number.
TEST(ErrorText, TheWin32LayersOwnErrorsHaveAMeaningAndDescriptionsShowIt) {
  const std::string unknownError = nt::Win32ErrorText(0xFFFFFFFFu);
  for (const win32::DWORD error : {win32::ERROR_INVALID_HANDLE, win32::ERROR_SEM_TIMEOUT, win32::ERROR_IO_INCOMPLETE,
                                   win32::ERROR_IO_PENDING, win32::ERROR_TIMEOUT}) {
    EXPECT_NE(nt::Win32ErrorText(error), unknownError) << error;
  }
  // Win32 errors are written in decimal, statuses as eight hexadecimal digits. An error without a
  // text still shows its number.
  EXPECT_EQ(nt::DescribeWin32Error(win32::ERROR_FILE_NOT_FOUND), "error 2 (the port does not exist)");
  EXPECT_EQ(nt::DescribeWin32Error(4242), "error 4242 (an unknown error)");
  EXPECT_EQ(nt::DescribeNtStatus(nt::STATUS_CANCELLED), "status 0xC0000120 (the request was cancelled)");
}

}  // namespace
