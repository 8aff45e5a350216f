// Two connected quenby processes lose their radios (the emulator stops): what waits on the ports
// ends, handles close at once, a terminal on a port ends with its input, and both drivers keep
// running. And two connections that cannot be made: a port aimed at its own radio, and a port
// whose remote server port does not listen.
#include <signal.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <chrono>
#include <regex>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "platform/win32/comm.h"
#include "platform/win32/file_io.h"
#include "tests/system/overlapped_request.h"
#include "tests/system/quenby_side.h"
#include "tests/system/quenby_system_test.h"

namespace {

using namespace std::chrono_literals;
using namespace win32;
using system_test::Overlapped;
using system_test::kBound;
using system_test::QuenbySide;

// An address as the reports give it: 00-AA-01-00-00-42.
std::string AddressText(const std::vector<std::uint8_t>& address) {
  std::string text;
  for (const std::uint8_t octet : address) {
    char part[4];
    std::snprintf(part, sizeof part, "%s%02X", text.empty() ? "" : "-", octet);
    text += part;
  }
  return text;
}

const std::string kBtcom = system_test::ProgramFile(BTCOM_PROGRAM);


class LostRadioTest : public system_test::QuenbySystemTest {
 protected:
  void SetUp() override {
    QuenbySystemTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    ASSERT_FALSE(kBtcom.empty()) << "cannot open " << BTCOM_PROGRAM;
  }
  void TearDown() override {
    for (HANDLE* handle : {&client, &server, &monitor}) {
      if (*handle != INVALID_HANDLE_VALUE) CloseHandle(*handle);
      *handle = INVALID_HANDLE_VALUE;
    }
    QuenbySystemTest::TearDown();
  }

  // The remote listens on COM5 (its control port held open, so its radio stays open); this
  // computer's COM5 is a client port of it.
  void StartBoth(const std::vector<std::string>& computerOptions = {}) {
    ASSERT_NO_FATAL_FAILURE(remote.Configure({}));
    ASSERT_NO_FATAL_FAILURE(remote.Start());
    monitor = remote.OpenPort("COM99");
    ASSERT_NE(monitor, INVALID_HANDLE_VALUE) << GetLastError() << "\n" << remote.Report();
    const std::vector<std::uint8_t> address = remote.Address();
    ASSERT_EQ(address.size(), 6u) << remote.Report();
    ASSERT_NO_FATAL_FAILURE(computer.Configure(address));
    ASSERT_NO_FATAL_FAILURE(computer.Start(computerOptions));
  }
  void OpenServer() {
    server = remote.OpenPort();
    ASSERT_NE(server, INVALID_HANDLE_VALUE) << GetLastError() << "\n" << remote.Report();
  }

  std::string Reports() const { return "this computer:\n" + computer.Report() + "the remote device:\n" + remote.Report(); }

  QuenbySide remote{folder.Path() / "remote"};
  QuenbySide computer{folder.Path() / "computer"};
  HANDLE client = INVALID_HANDLE_VALUE, server = INVALID_HANDLE_VALUE, monitor = INVALID_HANDLE_VALUE;
};

// The radio goes while a read and a wait are in flight on a connected port: the read ends as
// "not connected", the wait as cancelled, and the handle closes at once. Both drivers report
// the loss and go on running.
TEST_F(LostRadioTest, ALostRadioEndsThePortsPendingReadAndWait) {
  ASSERT_NO_FATAL_FAILURE(StartBoth());
  ASSERT_NO_FATAL_FAILURE(OpenServer());
  client = computer.OpenPort();
  ASSERT_NE(client, INVALID_HANDLE_VALUE) << GetLastError() << "\n" << Reports();
  ASSERT_TRUE(SetCommMask(client, EV_RXCHAR)) << GetLastError();
  const std::string remoteAddress = AddressText(remote.Address());

  char buffer[16];
  Overlapped read(client);
  ASSERT_FALSE(ReadFile(client, buffer, sizeof buffer, nullptr, &read.state));
  ASSERT_EQ(GetLastError(), ERROR_IO_PENDING);
  DWORD events = 0;
  Overlapped wait(client);
  ASSERT_FALSE(WaitCommEvent(client, &events, &wait.state));
  ASSERT_EQ(GetLastError(), ERROR_IO_PENDING);
  // A request answered after both on the same handle: they are in the port by now.
  DWORD lines = 0;
  ASSERT_TRUE(GetCommModemStatus(client, &lines)) << GetLastError();

  emulator.Stop();
  ASSERT_TRUE(read.Completes()) << "the read did not end with the radio\n" << Reports();
  EXPECT_EQ(read.Error(), ERROR_DEVICE_NOT_CONNECTED);
  ASSERT_TRUE(wait.Completes()) << "the wait did not end with the radio\n" << Reports();
  EXPECT_EQ(wait.Error(), ERROR_OPERATION_ABORTED);

  const auto closing = std::chrono::steady_clock::now();
  EXPECT_TRUE(CloseHandle(client));
  client = INVALID_HANDLE_VALUE;
  EXPECT_LT(std::chrono::steady_clock::now() - closing, 5s) << "the close waited for a link that had gone";

  EXPECT_TRUE(computer.AwaitReport("the link to " + remoteAddress + " was lost", kBound)) << Reports();
  EXPECT_TRUE(remote.AwaitReport("closing the radio", kBound)) << Reports();
  EXPECT_TRUE(computer.Process().Running());
  EXPECT_TRUE(remote.Process().Running());
}

// A terminal on the port ends when its input ends, even after the radio has gone, and leaves
// the port free: the next program's open is not refused as "in use" (error 5).
TEST_F(LostRadioTest, BtcomEndsWithItsInputAfterTheRadioIsLost) {
  ASSERT_NO_FATAL_FAILURE(StartBoth());
  ASSERT_NO_FATAL_FAILURE(OpenServer());
  system_test::ProgramProcess btcom(folder.Path(), "btcom");
  ASSERT_TRUE(btcom.Start(kBtcom, {"COM5"}, {"QUENBY_IO_SOCKET=" + computer.Socket()}, true));
  // btcom says the port is open once its open, which connects, has returned.
  const auto deadline = std::chrono::steady_clock::now() + kBound;
  while (btcom.Errors().find("COM5 open") == std::string::npos && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_NE(btcom.Errors().find("COM5 open"), std::string::npos) << btcom.Errors() << Reports();
  ASSERT_TRUE(btcom.WriteInput("before the radio goes\n"));

  emulator.Stop();
  ASSERT_TRUE(computer.AwaitReport("lost", kBound)) << Reports();
  btcom.WriteInput("after it went\n");  // btcom may have ended already, its port failed
  btcom.CloseInput();
  const auto ended = btcom.WaitForEnd(10s);
  ASSERT_TRUE(ended.has_value()) << "btcom did not end with its input:\n" << btcom.Errors();

  client = computer.OpenPort();
  const DWORD error = client == INVALID_HANDLE_VALUE ? GetLastError() : 0;
  EXPECT_NE(error, ERROR_ACCESS_DENIED) << "the port is still held\n" << Reports();
}

// A client port whose remote address is its own radio's does not page itself: its open fails as
// "not connected", and the report says why.
TEST_F(LostRadioTest, AClientPortAimedAtItsOwnRadioDoesNotConnect) {
  // A fresh emulator hands its first controller this address.
  const std::vector<std::uint8_t> first = {0x00, 0xAA, 0x01, 0x00, 0x00, 0x42};
  ASSERT_NO_FATAL_FAILURE(computer.Configure(first));
  ASSERT_NO_FATAL_FAILURE(computer.Start());
  ASSERT_EQ(computer.Address(), first) << computer.Report();
  client = computer.OpenPort();
  EXPECT_EQ(client, INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_DEVICE_NOT_CONNECTED) << computer.Report();
  EXPECT_NE(computer.Report().find("own address"), std::string::npos) << computer.Report();
  EXPECT_TRUE(emulator.EndedOnItsOwn().empty()) << "the emulator ended";
}

// The remote device is there but its server port is not open: the open fails at once with
// error 31, and the report says the remote refused and why. With -v the report also follows the
// stack's events, each line with the time of day.
TEST_F(LostRadioTest, AConnectionTheRemoteRefusesSaysWhy) {
  ASSERT_NO_FATAL_FAILURE(StartBoth({"--verbose"}));
  const auto opening = std::chrono::steady_clock::now();
  client = computer.OpenPort();
  EXPECT_EQ(client, INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_GEN_FAILURE) << computer.Report();
  EXPECT_LT(std::chrono::steady_clock::now() - opening, 15s);
  const std::string report = computer.Report();
  const std::size_t failed = report.find("a connection to ");
  ASSERT_NE(failed, std::string::npos) << report;
  const std::string line = report.substr(failed, report.find('\n', failed) - failed);
  EXPECT_NE(line.find("failed: "), std::string::npos) << line;
  const std::regex linkUp("quenby: [0-9]{2}:[0-9]{2}:[0-9]{2}\\.[0-9]{3} link up: " + AddressText(remote.Address()));
  EXPECT_TRUE(std::regex_search(report, linkUp)) << report;
}

}  // namespace
