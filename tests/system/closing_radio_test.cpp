// Closing the last port of a quenby closes its radio; before it does, the connection that port
// used is taken down on the air, so that the peer is left with no link. Two quenby processes on
// the emulator: "the remote device" with a server port COM5 (its control port held open, so its
// radio stays open) and "this computer" whose only port is a client port COM5 of it.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "platform/win32/comm.h"
#include "platform/win32/file_io.h"
#include "tests/system/quenby_side.h"
#include "tests/system/quenby_system_test.h"

namespace {

using namespace std::chrono_literals;
using namespace win32;
using system_test::kBound;
using system_test::kTransferTimeouts;
using system_test::QuenbySide;

class ClosingRadioTest : public system_test::QuenbySystemTest {
 protected:
  void TearDown() override {
    for (HANDLE* handle : {&client, &server, &monitor}) {
      if (*handle != INVALID_HANDLE_VALUE) CloseHandle(*handle);
      *handle = INVALID_HANDLE_VALUE;
    }
    QuenbySystemTest::TearDown();
  }

  void StartBoth() {
    ASSERT_NO_FATAL_FAILURE(remote.Configure({}));
    ASSERT_NO_FATAL_FAILURE(remote.Start());
    monitor = remote.OpenPort("COM99");
    ASSERT_NE(monitor, INVALID_HANDLE_VALUE) << GetLastError() << "\n" << Reports();
    const std::vector<std::uint8_t> address = remote.Address();
    ASSERT_EQ(address.size(), 6u) << remote.Report();
    ASSERT_NO_FATAL_FAILURE(computer.Configure(address));
    ASSERT_NO_FATAL_FAILURE(computer.Start());
  }
  HANDLE OpenPort(QuenbySide& side) {
    const HANDLE port = side.OpenPort();
    EXPECT_NE(port, INVALID_HANDLE_VALUE) << GetLastError() << "\n" << Reports();
    if (port != INVALID_HANDLE_VALUE) {
      EXPECT_TRUE(SetCommTimeouts(port, &kTransferTimeouts)) << GetLastError();
    }
    return port;
  }

  // `text` written on `from` arrives on `to`.
  void ExpectCarried(HANDLE from, HANDLE to, const std::string& text) {
    DWORD written = 0;
    EXPECT_TRUE(WriteFile(from, text.data(), static_cast<DWORD>(text.size()), &written, nullptr)) << GetLastError();
    EXPECT_EQ(written, text.size()) << Reports();
    std::string received(text.size(), '\0');
    DWORD got = 0;
    EXPECT_TRUE(ReadFile(to, received.data(), static_cast<DWORD>(received.size()), &got, nullptr)) << GetLastError();
    received.resize(got);
    EXPECT_EQ(received, text) << Reports();
  }

  std::string Reports() const {
    return "this computer:\n" + computer.Report() + "the remote device:\n" + remote.Report();
  }

  QuenbySide remote{folder.Path() / "remote"};
  QuenbySide computer{folder.Path() / "computer"};
  HANDLE server = INVALID_HANDLE_VALUE;
  HANDLE client = INVALID_HANDLE_VALUE;
  HANDLE monitor = INVALID_HANDLE_VALUE;
};

// This computer's radio closes with its client port, and the remote device is left without the
// link: the client port opened again at once (on a radio opened anew) connects to the same
// server port, which took the next connection, and carries data both ways.
TEST_F(ClosingRadioTest, ClosingTheLastPortEndsTheLinkSoThatThePeerAcceptsTheNextConnectionAtOnce) {
  ASSERT_NO_FATAL_FAILURE(StartBoth());
  server = OpenPort(remote);
  client = OpenPort(computer);
  ASSERT_NE(client, INVALID_HANDLE_VALUE);
  ExpectCarried(client, server, "before the close");

  ASSERT_TRUE(CloseHandle(client));
  client = INVALID_HANDLE_VALUE;
  ASSERT_TRUE(computer.AwaitReport("no port is open; closing the radio", kBound)) << Reports();

  client = OpenPort(computer);
  ASSERT_NE(client, INVALID_HANDLE_VALUE);
  ExpectCarried(client, server, "after the close");
  ExpectCarried(server, client, "and back");
}

}  // namespace
