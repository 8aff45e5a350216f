/*
 * Drives the Win32 file functions against a test driver that sits behind an I/O endpoint in the
 * same process. The tests compare what the caller sees, the return value and GetLastError, with
 * what the driver recorded in driver.seen. A read or a comm wait stays pending until the test
 * completes or cancels it, closes the handle or stops the server, so a test first waits until the
 * driver holds the request and only then takes the step that depends on it. Opens are also checked
 * through LastEndpointProblem, with QUENBY_IO_SOCKET naming the socket to try.
 */
#include "platform/win32/file_io.h"

#include <grp.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "platform/nt/io_endpoint_protocol.h"
#include "platform/nt/serial_requests.h"
#include "platform/win32/comm.h"
#include "tests/platform/endpoint_fixture.h"
#include "tests/platform/impostor_server.h"

namespace {

using namespace win32;
using Octets = std::vector<std::uint8_t>;

class FileIoTest : public endpoint_test::EndpointFixture {
 protected:
  // Static, so that the case tables can call it from lambdas that capture nothing. The handle is
  // opened for overlapped use, yet the tests also pass a null OVERLAPPED to it and then expect the
  // call to block until it is done.
  static HANDLE Open(const char* name) {
    return CreateFile(name, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, FILE_FLAG_OVERLAPPED, 0);
  }
  // Both counts must match exactly and at the same moment. Without this wait, a completion or a
  // cancel could run before the request had reached the driver.
  bool WaitForPending(std::size_t reads, std::size_t waits) {
    return driver.notifier.WaitUntil(
        [&] { return driver.seen.pendingReads == reads && driver.seen.pendingWaits == waits; });
  }
  bool CompleteRead(const std::string& data) { return driver.CompleteRead(Octets(data.begin(), data.end())); }
};

TEST_F(FileIoTest, AReaderThreadAndAWriterThreadShareOneHandle) {
  const HANDLE port = Open("\\\\.\\COM5");
  ASSERT_NE(port, INVALID_HANDLE_VALUE) << GetLastError();
  std::array<char, 16> in{};
  DWORD got = 0;
  BOOL readOk = FALSE;
  // With no OVERLAPPED the read blocks until the driver completes it, so it needs a thread of its
  // own. Its results are looked at only after the join.
  std::thread reader([&] { readOk = ReadFile(port, in.data(), in.size(), &got, nullptr); });
  ASSERT_TRUE(WaitForPending(1, 0));

  const std::string out = "hello";
  DWORD put = 0;
  // The reader is still blocked here, and its data comes only after this write returns. If a
  // handle carried one request at a time, the test would stop at this line.
  EXPECT_TRUE(WriteFile(port, out.data(), static_cast<DWORD>(out.size()), &put, nullptr));
  EXPECT_EQ(put, out.size());
  ASSERT_TRUE(CompleteRead("world!"));
  reader.join();
  EXPECT_TRUE(readOk);
  EXPECT_EQ(std::string(in.data(), got), "world!");

  EXPECT_TRUE(CloseHandle(port));
  EXPECT_EQ(Events(), (std::vector<std::string>{"create COM5", "cleanup COM5", "close COM5"}));
  EXPECT_EQ(driver.notifier.Read([&] { return driver.seen.writes; }), std::vector<Octets>{Octets(out.begin(), out.end())});
}

TEST_F(FileIoTest, AReadAWriteAndAWaitAreInFlightAtOnce) {
  const HANDLE port = Open("COM6");
  ASSERT_NE(port, INVALID_HANDLE_VALUE) << GetLastError();
  // Manual reset and not signalled at first: it reads as unsignalled while the read is pending and
  // stays signalled once the read is done.
  const HANDLE readDone = CreateEvent(nullptr, TRUE, FALSE, nullptr);
  OVERLAPPED readState{.hEvent = readDone};
  OVERLAPPED waitState{};
  OVERLAPPED writeState{};
  std::array<char, 8> in{};
  DWORD events = 0;
  // FALSE with ERROR_IO_PENDING means the request has started, not failed. From here until it
  // ends, the buffer and the OVERLAPPED must stay in place.
  EXPECT_FALSE(ReadFile(port, in.data(), in.size(), nullptr, &readState));
  EXPECT_EQ(GetLastError(), ERROR_IO_PENDING);
  EXPECT_FALSE(WaitCommEvent(port, &events, &waitState));
  EXPECT_EQ(GetLastError(), ERROR_IO_PENDING);
  ASSERT_TRUE(WaitForPending(1, 1));

  EXPECT_FALSE(WriteFile(port, "abc", 3, nullptr, &writeState));
  EXPECT_EQ(GetLastError(), ERROR_IO_PENDING);
  DWORD count = 0;
  // TRUE waits for the write to end, which it does although the read and the wait started earlier
  // and are still pending.
  EXPECT_TRUE(GetOverlappedResult(port, &writeState, &count, TRUE));
  EXPECT_EQ(count, 3u);

  // The read is still in flight; it completes when the device has data.
  EXPECT_FALSE(GetOverlappedResult(port, &readState, &count, FALSE));
  EXPECT_EQ(GetLastError(), ERROR_IO_INCOMPLETE);
  // A time of 0 only asks for the state of the event now; the wait after CompleteRead allows up to
  // 5000 ms for the completion to arrive.
  EXPECT_EQ(WaitForSingleObject(readDone, 0), WAIT_TIMEOUT);
  ASSERT_TRUE(CompleteRead("xy"));
  EXPECT_EQ(WaitForSingleObject(readDone, 5000), WAIT_OBJECT_0);
  EXPECT_TRUE(GetOverlappedResult(port, &readState, &count, FALSE));
  EXPECT_EQ(std::string(in.data(), count), "xy");

  // Only the comm wait is left in flight. Nothing in this test raises a modem event, so without
  // the cancel the waiting GetOverlappedResult below would not return.
  EXPECT_TRUE(CancelIo(port));
  EXPECT_FALSE(GetOverlappedResult(port, &waitState, &count, TRUE));
  EXPECT_EQ(GetLastError(), ERROR_OPERATION_ABORTED);
  EXPECT_TRUE(CloseHandle(port));
  EXPECT_TRUE(CloseHandle(readDone));
}

TEST_F(FileIoTest, CancelIoEndsTheCallingThreadsRequestsAndCloseEndsTheRest) {
  const HANDLE port = Open("COM6");
  ASSERT_NE(port, INVALID_HANDLE_VALUE) << GetLastError();
  std::array<char, 4> helperIn{};
  // Starts as TRUE, so the FALSE checked at the end must have come from ReadFile.
  BOOL helperOk = TRUE;
  DWORD helperError = 0;
  std::thread helper([&] {
    DWORD got = 0;
    helperOk = ReadFile(port, helperIn.data(), helperIn.size(), &got, nullptr);
    // The last error belongs to a thread, so it is fetched in the helper and handed over in a
    // variable.
    helperError = GetLastError();
  });
  ASSERT_TRUE(WaitForPending(1, 0));
  std::array<char, 4> in{};
  OVERLAPPED state{};
  EXPECT_FALSE(ReadFile(port, in.data(), in.size(), nullptr, &state));
  // Two reads on one handle, each begun by a different thread: the state in which CancelIo has to
  // tell them apart.
  ASSERT_TRUE(WaitForPending(2, 0));

  EXPECT_TRUE(CancelIo(port));
  DWORD count = 0;
  EXPECT_FALSE(GetOverlappedResult(port, &state, &count, TRUE));
  EXPECT_EQ(GetLastError(), ERROR_OPERATION_ABORTED);
  EXPECT_TRUE(WaitForPending(1, 0));  // the helper's read stays

  // Closing the handle cleans it up: the helper's read ends too.
  EXPECT_TRUE(CloseHandle(port));
  // The join returns only because the close ended the helper's blocking read; no data is ever
  // supplied for it.
  helper.join();
  EXPECT_FALSE(helperOk);
  EXPECT_EQ(helperError, ERROR_OPERATION_ABORTED);
}

TEST_F(FileIoTest, DeviceControlCarriesInputAndOutputAndLongWritesGoInPieces) {
  const HANDLE port = Open("COM6");
  ASSERT_NE(port, INVALID_HANDLE_VALUE) << GetLastError();
  const std::string ping = "ping!";
  std::string out(8, '.');
  DWORD returned = 0;
  // The echo fills 5 of the 8 octets, and the dots left after them show that nothing was written
  // past the count returned.
  EXPECT_TRUE(DeviceIoControl(port, endpoint_test::kEchoControl, ping.data(), 5, out.data(), 8, &returned, nullptr));
  EXPECT_EQ(returned, 5u);
  EXPECT_EQ(out, "ping!...");
  out.assign(8, '.');
  // With room for 2 of the 5 octets the call still succeeds: it returns 2 and leaves the other
  // dots alone.
  EXPECT_TRUE(DeviceIoControl(port, endpoint_test::kEchoControl, ping.data(), 5, out.data(), 2, &returned, nullptr));
  EXPECT_EQ(returned, 2u);
  EXPECT_EQ(out, "pi......");

  // Ten octets more than kEndpointMaxData, so the blocking write must reach the driver as two
  // writes and still report the full length.
  Octets longData(nt::kEndpointMaxData + 10);
  // The values repeat only every 256 octets (i = 37 gives 259, stored as 3), so pieces that were
  // shifted or cut short would not join up to the same data.
  for (std::size_t i = 0; i < longData.size(); ++i) longData[i] = static_cast<std::uint8_t>(i * 7);
  DWORD written = 0;
  EXPECT_TRUE(WriteFile(port, longData.data(), static_cast<DWORD>(longData.size()), &written, nullptr));
  EXPECT_EQ(written, longData.size());
  const std::vector<Octets> seen = driver.notifier.Read([&] { return driver.seen.writes; });
  ASSERT_EQ(seen.size(), 2u);
  Octets joined = seen[0];
  joined.insert(joined.end(), seen[1].begin(), seen[1].end());
  EXPECT_EQ(joined, longData);

  OVERLAPPED state{};
  // With an OVERLAPPED the same length is refused at once rather than split, and the error is not
  // ERROR_IO_PENDING, so there is no result to wait for.
  EXPECT_FALSE(WriteFile(port, longData.data(), static_cast<DWORD>(longData.size()), nullptr, &state));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  EXPECT_TRUE(CloseHandle(port));
}

TEST_F(FileIoTest, FailuresGiveTheErrorNumbersOfTheirStatus) {
  const HANDLE port = Open("\\\\.\\COM5");
  ASSERT_NE(port, INVALID_HANDLE_VALUE) << GetLastError();
  // One octet less than the timeouts take up, to bring out the insufficient buffer error.
  std::array<std::uint8_t, nt::SerialTimeouts::kSize - 1> shortRoom{};
  DWORD returned = 0;
  const struct Case {
    const char* what;
    // Returns true when the call failed as it should; the error number is checked separately in
    // the loop.
    std::function<bool()> fails;
    DWORD error;
  } cases[] = {
      {"a port that does not exist", [] { return Open("COM9") == INVALID_HANDLE_VALUE; }, ERROR_FILE_NOT_FOUND},
      {"a name that is no device", [] { return Open("C:\\ports\\COM5") == INVALID_HANDLE_VALUE; }, ERROR_FILE_NOT_FOUND},
      {"an exclusive port opened twice", [] { return Open("COM5") == INVALID_HANDLE_VALUE; }, ERROR_ACCESS_DENIED},
      {"a control code the port does not know",
       [&] { return !DeviceIoControl(port, 0x00220004, nullptr, 0, nullptr, 0, &returned, nullptr); },
       ERROR_INVALID_PARAMETER},
      {"output room too small",
       [&] {
         return !DeviceIoControl(port, nt::IOCTL_SERIAL_GET_TIMEOUTS, nullptr, 0, shortRoom.data(), shortRoom.size(),
                                 &returned, nullptr);
       },
       ERROR_INSUFFICIENT_BUFFER},
      {"an escape function that does not exist", [&] { return !EscapeCommFunction(port, 77); }, ERROR_INVALID_PARAMETER},
      {"a handle that was never opened", [] { return !PurgeComm(0x1234, PURGE_RXCLEAR); }, ERROR_INVALID_HANDLE},
  };
  for (const Case& c : cases) {
    // Cleared before each case, because neighbours can expect the same number: the first two both
    // want ERROR_FILE_NOT_FOUND, and a leftover would hide a call that set none.
    SetLastError(ERROR_SUCCESS);
    EXPECT_TRUE(c.fails()) << c.what;
    EXPECT_EQ(GetLastError(), c.error) << c.what;
  }
  // The port stays open until here because the case that opens COM5 a second time needs the first
  // handle to hold it. Closing the same value again must then be reported as an invalid handle.
  EXPECT_TRUE(CloseHandle(port));
  EXPECT_FALSE(CloseHandle(port));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);

  ::setenv("QUENBY_IO_SOCKET", (folder / "nobody" / "io").c_str(), 1);
  // Nothing is at this socket path, and the caller gets the same number as for a port that does
  // not exist.
  EXPECT_EQ(Open("COM6"), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
}

// quenby serves one user 32 handles at once: the next CreateFile fails with too many open files
// and says why, until a handle is closed.
TEST_F(FileIoTest, AHandleBeyondWhatQuenbyServesFailsWithTooManyOpenFiles) {
  std::vector<HANDLE> ports;
  for (int i = 0; i < 32; ++i) {
    ports.push_back(Open("COM6"));
    ASSERT_NE(ports.back(), INVALID_HANDLE_VALUE) << i << ": " << LastEndpointProblem();
  }
  // Tried three times, so that a refused open that used up or freed a place would show in the next
  // attempt.
  for (int attempt = 0; attempt < 3; ++attempt) {
    EXPECT_EQ(Open("COM6"), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), ERROR_TOO_MANY_OPEN_FILES);
    EXPECT_EQ(LastEndpointProblem(), "quenby at " + socketPath +
                                         " refused to open COM6: too many handles are open to it (it serves at most "
                                         "32 per user and 128 in all); close some and try again");
  }
  EXPECT_TRUE(CloseHandle(ports.back()));
  ports.pop_back();
  HANDLE again = INVALID_HANDLE_VALUE;
  // Polled, since the endpoint may count the closed handle for a moment after CloseHandle has
  // returned. The attempt that succeeds leaves its handle in again, to be closed with the others.
  EXPECT_TRUE(testwait::PollUntil([&] { return (again = Open("COM6")) != INVALID_HANDLE_VALUE; }));
  ports.push_back(again);
  for (const HANDLE port : ports) EXPECT_TRUE(CloseHandle(port));
}

// A program's data goes only to quenby: a socket whose folder or self belongs to another user
// than the program's own, root or the service user, or that others may write, is not connected
// to; a server that runs as another user is left at once. Each is refused with access denied
// and the path and owner or mode in words.
TEST_F(FileIoTest, ASocketThatMayNotBeQuenbysIsRefused) {
  // The test's folder stands for /tmp: everyone may make a folder in it.
  ASSERT_EQ(::chmod(folder.c_str(), 01777), 0);
  // Runs a shell command as user and group 65534 and tells whether it succeeded. Changing user
  // like this takes the privileges to do so.
  const auto asOtherUser = [](const std::string& command) {
    return std::system(("setpriv --reuid=65534 --regid=65534 --clear-groups " + command).c_str()) == 0;
  };
  // Declared outside the stages, so that a server started by one is still listening when the loop
  // calls Open.
  std::unique_ptr<endpoint_test::ImpostorServer> impostor;
  const struct Case {
    const char* what;
    std::function<void(const std::filesystem::path& place)> stage;  // makes the folder and its socket
    std::string says;  // with the folder as PLACE
    // Null leaves QUENBY_SERVICE_USER unset for the case.
    const char* serviceUser;
    DWORD error;
  } cases[] = {
      {"a folder of another user", [&](const auto& place) { ASSERT_TRUE(asOtherUser("mkdir " + place.string())); },
       "the folder PLACE of quenby's socket belongs to user 65534 (nobody), not to you, root or the service user "
       "quenby: it is not quenby's; remove it or set QUENBY_IO_SOCKET",
       nullptr, ERROR_ACCESS_DENIED},
      {"a folder others may write",
       [&](const auto& place) {
         ASSERT_EQ(::mkdir(place.c_str(), 0700), 0);
         // The umask takes bits away from mkdir's mode but not from chmod's: under umask 022,
         // mkdir with 0777 would give 0755.
         ASSERT_EQ(::chmod(place.c_str(), 0777), 0);  // the mode itself is what is checked
       },
       "the folder PLACE of quenby's socket may be written by other users (mode 0777)", nullptr, ERROR_ACCESS_DENIED},
      {"a socket others may write",
       [&](const auto& place) {
         // A folder of our own with mode 0700 passes the folder check, so the refusal must come
         // from the socket's mode.
         ASSERT_EQ(::mkdir(place.c_str(), 0700), 0);
         impostor = std::make_unique<endpoint_test::ImpostorServer>((place / "io").string(), endpoint_test::ImpostorServer::BoundBy::Us);
         ASSERT_TRUE(impostor->Listening());
         ASSERT_EQ(::chmod((place / "io").c_str(), 0666), 0);
       },
       "the socket PLACE/io may be written by other users (mode 0666)", nullptr, ERROR_ACCESS_DENIED},
      {"a server of another user",
       [&](const auto& place) {
         // Folder and socket are both ours here and their modes are left alone; what remains to
         // refuse is the user the server process runs as.
         ASSERT_EQ(::mkdir(place.c_str(), 0700), 0);
         impostor = std::make_unique<endpoint_test::ImpostorServer>((place / "io").string(), endpoint_test::ImpostorServer::BoundBy::Us);
         ASSERT_TRUE(impostor->Listening());
       },
       "the process serving PLACE/io runs as user 65534 (nobody), not as you, root or the service user quenby: it is "
       "not quenby",
       nullptr, ERROR_ACCESS_DENIED},
      // The service user's folder is quenby's: here it holds no socket yet.
      {"a folder of the service user", [&](const auto& place) { ASSERT_TRUE(asOtherUser("mkdir " + place.string())); },
       "no quenby serves PLACE/io (the socket does not exist)", "nobody", ERROR_FILE_NOT_FOUND},
  };
  int number = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A new folder for each case, place1 to place5, since the mkdir in a stage fails if the path
    // exists.
    const std::filesystem::path place = folder / ("place" + std::to_string(++number));
    // An ASSERT inside a stage returns only from the stage itself; this wrapper ends the test as
    // well.
    ASSERT_NO_FATAL_FAILURE(c.stage(place));
    ::setenv("QUENBY_IO_SOCKET", (place / "io").c_str(), 1);
    // With nobody as the service user, a folder of user 65534 is accepted, where the first case
    // refuses one. The open then gets as far as finding no socket, hence the different error.
    if (c.serviceUser != nullptr) ::setenv("QUENBY_SERVICE_USER", c.serviceUser, 1);
    EXPECT_EQ(Open("COM6"), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), c.error);
    std::string says = c.says;
    // PLACE stands once in each text, so replacing the first one found is enough; 5 is its length.
    says.replace(says.find("PLACE"), 5, place.string());
    EXPECT_NE(LastEndpointProblem().find(says), std::string::npos) << LastEndpointProblem();
    ::unsetenv("QUENBY_SERVICE_USER");
    impostor.reset();
  }
}

TEST_F(FileIoTest, AnEndpointThatGoesAwayFailsTheRequestsInFlight) {
  const HANDLE port = Open("COM6");
  ASSERT_NE(port, INVALID_HANDLE_VALUE) << GetLastError();
  std::array<char, 4> in{};
  OVERLAPPED state{};
  EXPECT_FALSE(ReadFile(port, in.data(), in.size(), nullptr, &state));
  ASSERT_TRUE(WaitForPending(1, 0));
  // The read is known to be at the driver by now, so this cuts off a request in flight rather than
  // one still being sent.
  server->Stop();
  DWORD count = 0;
  EXPECT_FALSE(GetOverlappedResult(port, &state, &count, TRUE));
  EXPECT_EQ(GetLastError(), ERROR_DEVICE_NOT_CONNECTED);
  // A request made after the loss fails with the same error as the one that was pending, and the
  // handle still has to be closed by its owner.
  EXPECT_FALSE(WriteFile(port, "x", 1, &count, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_DEVICE_NOT_CONNECTED);
  EXPECT_TRUE(CloseHandle(port));
}

}  // namespace
