/*
 * Calls the Win32 comm functions on an open COM6 and checks both directions of the traffic with
 * the port behind the endpoint. SetUp opens the port once the fixture is up, and the test bodies
 * use that one handle. Requests are checked against what the driver recorded in
 * driver.seen.controls; answers are checked in the structures the calls fill in.
 */
#include "platform/win32/comm.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <utility>
#include <vector>

#include "platform/nt/serial_requests.h"
#include "tests/platform/endpoint_fixture.h"

namespace {

using namespace win32;
using Octets = std::vector<std::uint8_t>;

class CommTest : public endpoint_test::EndpointFixture {
 protected:
  void SetUp() override {
    // The fixture comes first, since CreateFile needs its endpoint; TearDown undoes the two in
    // reverse order.
    EndpointFixture::SetUp();
    port = CreateFile("COM6", GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, 0);
    ASSERT_NE(port, INVALID_HANDLE_VALUE) << GetLastError();
  }
  void TearDown() override {
    EXPECT_TRUE(CloseHandle(port));
    EndpointFixture::TearDown();
  }
  HANDLE port = INVALID_HANDLE_VALUE;
};

TEST_F(CommTest, EachFunctionSendsItsSerialRequest) {
  const struct Case {
    const char* what;
    std::function<BOOL(HANDLE)> call;
    std::uint32_t code;
    // The octets that travel with the code, a 32-bit value with its lowest octet first: EV_CTS
    // (0x0008) | EV_RING (0x0100) is 0x0108, sent as 08 01 00 00.
    Octets input;
  } cases[] = {
      {"SETDTR", [](HANDLE h) { return EscapeCommFunction(h, SETDTR); }, nt::IOCTL_SERIAL_SET_DTR, {}},
      {"CLRDTR", [](HANDLE h) { return EscapeCommFunction(h, CLRDTR); }, nt::IOCTL_SERIAL_CLR_DTR, {}},
      {"SETRTS", [](HANDLE h) { return EscapeCommFunction(h, SETRTS); }, nt::IOCTL_SERIAL_SET_RTS, {}},
      {"CLRRTS", [](HANDLE h) { return EscapeCommFunction(h, CLRRTS); }, nt::IOCTL_SERIAL_CLR_RTS, {}},
      {"SETBREAK", [](HANDLE h) { return EscapeCommFunction(h, SETBREAK); }, nt::IOCTL_SERIAL_SET_BREAK_ON, {}},
      {"CLRBREAK", [](HANDLE h) { return EscapeCommFunction(h, CLRBREAK); }, nt::IOCTL_SERIAL_SET_BREAK_OFF, {}},
      {"SETXOFF", [](HANDLE h) { return EscapeCommFunction(h, SETXOFF); }, nt::IOCTL_SERIAL_SET_XOFF, {}},
      {"SETXON", [](HANDLE h) { return EscapeCommFunction(h, SETXON); }, nt::IOCTL_SERIAL_SET_XON, {}},
      {"PurgeComm", [](HANDLE h) { return PurgeComm(h, PURGE_RXCLEAR | PURGE_TXABORT); }, nt::IOCTL_SERIAL_PURGE,
       {0x09, 0, 0, 0}},
      {"SetCommMask", [](HANDLE h) { return SetCommMask(h, EV_CTS | EV_RING); }, nt::IOCTL_SERIAL_SET_WAIT_MASK,
       {0x08, 0x01, 0, 0}},
  };
  std::vector<std::pair<std::uint32_t, Octets>> expected;
  for (const Case& c : cases) {
    EXPECT_TRUE(c.call(port)) << c.what << ": " << GetLastError();
    expected.emplace_back(c.code, c.input);
  }
  // Compares the whole record, so a request that is extra, missing or out of order fails as well
  // as a wrong one.
  EXPECT_EQ(driver.notifier.Read([&] { return driver.seen.controls; }), expected);
}

TEST_F(CommTest, TimeOutsAndModemStatusComeBackFromThePort) {
  // Five different values, so that two fields swapped on the way there or back would show.
  const COMMTIMEOUTS set{1, 2, 3, 4, 0xFFFFFFFF};
  EXPECT_TRUE(SetCommTimeouts(port, &set));
  COMMTIMEOUTS got{};
  EXPECT_TRUE(GetCommTimeouts(port, &got));
  EXPECT_EQ((std::vector<DWORD>{got.ReadIntervalTimeout, got.ReadTotalTimeoutMultiplier, got.ReadTotalTimeoutConstant,
                                got.WriteTotalTimeoutMultiplier, got.WriteTotalTimeoutConstant}),
            (std::vector<DWORD>{1, 2, 3, 4, 0xFFFFFFFF}));
  DWORD status = 0;
  EXPECT_TRUE(GetCommModemStatus(port, &status));
  EXPECT_EQ(status, endpoint_test::kModemStatus);
}

}  // namespace
