// btcom as a process, against the test driver behind an I/O endpoint in this process: the end of
// its input ends it whatever the port does, its failures to open say what went wrong, and its
// command line answers --help and --version.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/nt/socket_path.h"
#include "platform/version/program_version.h"
#include "tests/platform/child_process.h"
#include "tests/platform/endpoint_fixture.h"

namespace {

using namespace std::chrono_literals;
using testprocess::ChildProcess;

// Keeps a program that hangs from hanging the test; says nothing about how fast it ends.
constexpr auto kBound = 15s;

class BtcomProcessTest : public endpoint_test::EndpointFixture {
 protected:
  std::unique_ptr<ChildProcess> Btcom(const std::vector<std::string>& arguments) {
    auto btcom = std::make_unique<ChildProcess>(BTCOM_PROGRAM, arguments, folder);
    EXPECT_TRUE(btcom->Started());
    return btcom;
  }
  bool PortOpened(const std::string& port) { return Saw("create " + port); }
};

// Whatever is in flight when the input ends - a write the port holds, a read that nothing
// completes, a wait for the other side's carrier - btcom cancels it after the linger time,
// closes the port and ends.
struct EndOfInputCase {
  const char* name;
  std::vector<std::string> arguments;
  bool holdWrites;
  std::string input;
  std::vector<std::string> cancelled;  // what the port sees cancelled
  int status;
  const char* said;
};

const EndOfInputCase kEndOfInputCases[] = {
    {"AWriteThePortHolds", {"--linger", "100", "COM6"}, true, "hello",
     {"cancel write COM6", "cancel read COM6", "cancel wait COM6"}, 1, "5 octets of input were not sent"},
    {"ReadsPendingAndNothingToWrite", {"--linger", "100", "COM6"}, false, "",
     {"cancel read COM6", "cancel wait COM6"}, 0, "COM6 closed"},
    {"WaitingForTheCarrier", {"--await-carrier", "--linger", "100", "COM6"}, false, "hi",
     {"cancel read COM6", "cancel wait COM6"}, 1, "2 octets of input were not sent"},
};

class BtcomEndOfInputTest : public BtcomProcessTest, public ::testing::WithParamInterface<EndOfInputCase> {};

TEST_P(BtcomEndOfInputTest, EndsItWhateverIsInFlight) {
  const EndOfInputCase& c = GetParam();
  if (c.holdWrites) driver.HoldWrites();
  const auto btcom = Btcom(c.arguments);
  ASSERT_TRUE(PortOpened("COM6")) << btcom->Errors();
  ASSERT_TRUE(btcom->WriteInput(c.input));
  if (c.holdWrites) {
    ASSERT_TRUE(testwait::PollUntil([&] { return driver.HeldWrites() == 1; }));
  }
  // Its read and its wait for the modem lines are in flight before the input ends.
  ASSERT_TRUE(driver.notifier.WaitUntil([&] { return driver.seen.pendingReads == 1 && driver.seen.pendingWaits == 1; }));
  btcom->CloseInput();

  const std::optional<int> status = btcom->WaitForExit(kBound);
  ASSERT_TRUE(status.has_value()) << "still running after the end of its input:\n" << btcom->Errors();
  EXPECT_EQ(*status, c.status) << btcom->Errors();
  EXPECT_NE(btcom->Errors().find(c.said), std::string::npos) << btcom->Errors();
  for (const std::string& cancelled : c.cancelled) EXPECT_TRUE(Saw(cancelled)) << cancelled;
  EXPECT_TRUE(Saw("cleanup COM6"));
  EXPECT_TRUE(Saw("close COM6"));
  EXPECT_EQ(driver.HeldWrites(), 0u);
}

INSTANTIATE_TEST_SUITE_P(States, BtcomEndOfInputTest, ::testing::ValuesIn(kEndOfInputCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(BtcomProcessTest, WhatItReadsGoesToThePortBeforeItLingersAndCloses) {
  const auto btcom = Btcom({"--linger", "100", "COM6"});
  ASSERT_TRUE(PortOpened("COM6"));
  ASSERT_TRUE(btcom->WriteInput("one line\n"));
  ASSERT_TRUE(driver.notifier.WaitUntil([&] { return driver.seen.pendingReads == 1; }));
  ASSERT_TRUE(driver.CompleteRead(std::vector<std::uint8_t>{'o', 'k', '\n'}));
  btcom->CloseInput();
  const std::optional<int> status = btcom->WaitForExit(kBound);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, 0) << btcom->Errors();
  EXPECT_EQ(btcom->Output(), "ok\n");
  const auto written = driver.notifier.Read([&] { return driver.seen.writes; });
  ASSERT_EQ(written.size(), 1u);
  EXPECT_EQ(std::string(written[0].begin(), written[0].end()), "one line\n");
}

// The connection ending under a read (the other side closed its port or went away) ends btcom
// as a hang-up ends a modem session, while its input is still open: with status 0 when all it
// had read had gone, 1 when some had not.
TEST_F(BtcomProcessTest, TheOtherSideHangingUpEndsItAndTheStatusSaysWhetherTheInputWent) {
  struct Case {
    const char* name;
    bool holdWrites;
    int status;
    const char* said;
  };
  const Case cases[] = {
      {"input sent", false, 0, "COM6 closed"},
      {"input held by the port", true, 1, "the connection ended before the input went; at least 9 octets"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.holdWrites) driver.HoldWrites();
    const auto btcom = Btcom({"COM6"});
    ASSERT_TRUE(PortOpened("COM6")) << btcom->Errors();
    ASSERT_TRUE(btcom->WriteInput("one line\n"));
    ASSERT_TRUE(testwait::PollUntil([&] {
      return c.holdWrites ? driver.HeldWrites() == 1 : driver.notifier.Read([&] { return driver.seen.writes.size(); }) == 1;
    }));
    ASSERT_TRUE(driver.notifier.WaitUntil([&] { return driver.seen.pendingReads == 1; }));
    ASSERT_TRUE(driver.CompleteRead(std::vector<std::uint8_t>{'b', 'y', 'e', '\n'}, nt::STATUS_DEVICE_NOT_CONNECTED));
    const std::optional<int> status = btcom->WaitForExit(kBound);
    ASSERT_TRUE(status.has_value()) << "still running after the connection ended:\n" << btcom->Errors();
    EXPECT_EQ(*status, c.status) << btcom->Errors();
    EXPECT_EQ(btcom->Output(), "bye\n") << "what came with the end is shown";
    EXPECT_NE(btcom->Errors().find("the connection ended"), std::string::npos) << btcom->Errors();
    EXPECT_NE(btcom->Errors().find(c.said), std::string::npos) << btcom->Errors();
    btcom->CloseInput();
  }
}

// A port that cannot be opened is told with the error number, its meaning, and what happened
// at the socket or the port.
TEST_F(BtcomProcessTest, AFailedOpenSaysWhichSocketAndWhy) {
  const std::string none = (folder / "none" / "io").string();
  const std::string file = (folder / "file").string();
  const std::string deaf = (folder / "deaf").string();
  const std::string tooLong = (folder / std::string(nt::kMaxSocketPathLength, 'x')).string();
  std::ofstream(file) << "not a socket";
  {
    // A socket bound once and never listened on: what a quenby that was killed leaves.
    const int socket = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, deaf.c_str(), sizeof address.sun_path - 1);
    ASSERT_EQ(::bind(socket, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    ::close(socket);
  }
  std::shared_ptr<nt::FileObject> holder;  // another program's handle on the exclusive COM5
  ASSERT_EQ(io.Open("\\\\.\\COM5", holder), nt::STATUS_SUCCESS);

  const struct Case {
    const char* what;
    std::string socket;
    const char* port;
    std::string said;
  } cases[] = {
      {"no such port", socketPath, "COM9",
       "cannot open COM9: error 2 (the port does not exist): quenby at " + socketPath + " has no port COM9"},
      {"no quenby running", none, "COM6",
       "cannot open COM6: error 2 (the port does not exist): no quenby serves " + none + " (the socket does not exist)"},
      {"a socket nobody listens on", deaf, "COM6",
       "cannot open COM6: error 2 (the port does not exist): no quenby serves " + deaf +
           " (connection refused: quenby is not running)"},
      {"a file in the socket's place", file, "COM6",
       "cannot open COM6: error 2 (the port does not exist): " + file + " is not a socket"},
      {"a socket path too long", tooLong, "COM6",
       "cannot open COM6: error 2 (the port does not exist): the socket path " + tooLong + " is " +
           std::to_string(tooLong.size()) + " octets long; a Unix socket address holds at most 107"},
      {"a port in use", socketPath, "COM5",
       "cannot open COM5: error 5 (access is denied): port COM5 is in use (opened by another program)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ::setenv("QUENBY_IO_SOCKET", c.socket.c_str(), 1);
    const auto btcom = Btcom({c.port});
    btcom->CloseInput();
    const std::optional<int> status = btcom->WaitForExit(kBound);
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(*status, 1);
    EXPECT_NE(btcom->Errors().find("btcom: " + c.said + "\n"), std::string::npos) << btcom->Errors();
  }
  io.Close(*holder);
}

TEST_F(BtcomProcessTest, TheCommandLineAnswersHelpAndVersionAndSaysWhatIsWrong) {
  const struct Case {
    std::vector<std::string> arguments;
    int status;
    std::string output;  // how standard output starts
    std::string error;   // what standard error holds
  } cases[] = {
      {{"--help"}, 0, "usage: btcom ", ""},
      {{"-h"}, 0, "usage: btcom ", ""},
      {{"--version"}, 0, version::VersionLine("btcom") + "\n", ""},
      {{"COM5", "--linger"}, 2, "", "btcom: --linger needs a value (milliseconds)\nusage: btcom "},
      {{"--linger", "soon", "COM5"}, 2, "", "btcom: --linger takes milliseconds from 0 to 600000, not soon\n"},
      {{"--baud", "COM5"}, 2, "", "btcom: unknown option --baud\n"},
      {{}, 2, "", "btcom: no port given\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.arguments.empty() ? std::string("(nothing)") : c.arguments[0] + " ...");
    const auto btcom = Btcom(c.arguments);
    const std::optional<int> status = btcom->WaitForExit(kBound);
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(*status, c.status);
    EXPECT_TRUE(btcom->Output().starts_with(c.output)) << btcom->Output();
    if (c.error.empty()) {
      EXPECT_EQ(btcom->Errors(), "");
    } else {
      EXPECT_NE(btcom->Errors().find(c.error), std::string::npos) << btcom->Errors();
    }
  }
}

}  // namespace
