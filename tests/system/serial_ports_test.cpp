// The system's main job on the emulated radio, as programs see it: two quenby processes, each on
// its own controller of the emulator - "the remote device" with a server port COM5 offering the
// serial port service on RFCOMM channel 1, and "this computer" with a client port COM5 for that
// service - and programs on each side using their COM5 through the Win32 layer, or through the
// port's pty with plain open, read and write.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "driver/ports/serial_device.h"
#include "platform/nt/serial_requests.h"
#include "platform/registry/store.h"
#include "platform/win32/comm.h"
#include "platform/win32/file_io.h"
#include "tests/driver/driver_store_setup.h"
#include "tests/support/raw_pty.h"
#include "tests/system/overlapped_request.h"
#include "tests/system/quenby_side.h"
#include "tests/system/quenby_system_test.h"

namespace {

using namespace std::chrono_literals;
using namespace win32;
using system_test::kBound;
using system_test::kTransferTimeouts;
using system_test::Overlapped;

// A handle of the Win32 layer, closed with the object.
class Handle {
 public:
  Handle() = default;
  explicit Handle(HANDLE handle) : handle_(handle) {}
  ~Handle() { Close(); }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  Handle& operator=(Handle&& other) noexcept {
    std::swap(handle_, other.handle_);
    return *this;
  }
  operator HANDLE() const { return handle_; }
  bool Valid() const { return handle_ != INVALID_HANDLE_VALUE; }
  void Close() {
    if (Valid()) CloseHandle(handle_);
    handle_ = INVALID_HANDLE_VALUE;
  }

 private:
  HANDLE handle_ = INVALID_HANDLE_VALUE;
};

// A file descriptor, closed with the object.
class Descriptor {
 public:
  explicit Descriptor(int fd) : fd_(fd) {}
  ~Descriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  operator int() const { return fd_; }

 private:
  int fd_;
};


// Writes `data` in pieces of 64 KiB; returns the octets that went.
std::size_t Send(HANDLE port, const std::string& data) {
  constexpr std::size_t kPiece = 64 * 1024;
  std::size_t sent = 0;
  while (sent < data.size()) {
    const DWORD piece = static_cast<DWORD>(std::min(kPiece, data.size() - sent));
    DWORD written = 0;
    const BOOL ok = WriteFile(port, data.data() + sent, piece, &written, nullptr);
    sent += written;
    if (!ok || written < piece) break;
  }
  return sent;
}

// Reads until `length` octets came, in reads of at most `piece` with a pause after each. A read
// returns at once with what is there, so one may give less than it asked; the reading ends
// early at a read that failed or got nothing before its time-out.
std::string Receive(HANDLE port, std::size_t length, std::size_t piece = 64 * 1024,
                    std::chrono::milliseconds pause = 0ms) {
  std::string received(length, '\0');
  std::size_t done = 0;
  while (done < length) {
    DWORD got = 0;
    const BOOL ok = ReadFile(port, received.data() + done, static_cast<DWORD>(std::min(piece, length - done)), &got,
                             nullptr);
    done += got;
    if (!ok || got == 0) break;
    std::this_thread::sleep_for(pause);
  }
  received.resize(done);
  return received;
}

// Octets that tell order and position apart.
std::string Pattern(std::size_t length, unsigned seed) {
  std::mt19937 generator(seed);
  std::string pattern(length, '\0');
  for (char& octet : pattern) octet = static_cast<char>(generator());
  return pattern;
}

void ExpectSameOctets(const std::string& received, const std::string& sent, const char* what) {
  EXPECT_EQ(received.size(), sent.size()) << what;
  const auto [r, s] = std::mismatch(received.begin(), received.end(), sent.begin(), sent.end());
  EXPECT_TRUE(r == received.end() || s == sent.end()) << what << ": first difference at octet " << (r - received.begin());
}

std::uint32_t ReadValue(HANDLE port, std::uint32_t code) {
  std::uint32_t value = 0;
  DWORD returned = 0;
  EXPECT_TRUE(DeviceIoControl(port, code, nullptr, 0, &value, sizeof value, &returned, nullptr)) << GetLastError();
  return value;
}

class SerialPortsTest : public system_test::QuenbySystemTest {
 protected:
  void StartRemote() {
    ASSERT_NO_FATAL_FAILURE(remote.Configure({}));
    ASSERT_NO_FATAL_FAILURE(remote.Start());
  }
  void StartComputer(const std::vector<std::uint8_t>& peer) {
    ASSERT_NO_FATAL_FAILURE(computer.Configure(peer));
    ASSERT_NO_FATAL_FAILURE(computer.Start());
  }
  // Both sides, this computer's client port reaching the remote's server port. The remote's
  // control port is held open, as its monitor does on a running system, so that its radio
  // stays open from here on (closing COM5 included): the emulator may give a radio opened anew
  // another address, which this computer's port would no longer reach.
  void StartBoth() {
    ASSERT_NO_FATAL_FAILURE(StartRemote());
    monitor = Handle(remote.OpenPort("COM99"));
    ASSERT_TRUE(monitor.Valid()) << GetLastError() << "\n" << remote.Report();
    const std::vector<std::uint8_t> address = remote.Address();
    ASSERT_EQ(address.size(), 6u) << remote.Report();
    ASSERT_NO_FATAL_FAILURE(StartComputer(address));
  }

  // Opens the remote's port (it listens), then this computer's (its open connects).
  void Connect() {
    ASSERT_NO_FATAL_FAILURE(StartBoth());
    ASSERT_NO_FATAL_FAILURE(OpenServer());
    client = Handle(computer.OpenPort());
    ASSERT_TRUE(client.Valid()) << GetLastError() << "\n" << computer.Report();
    ASSERT_TRUE(SetCommTimeouts(client, &kTransferTimeouts)) << GetLastError();
  }
  void OpenServer() {
    server = Handle(remote.OpenPort());
    ASSERT_TRUE(server.Valid()) << GetLastError() << "\n" << remote.Report();
    ASSERT_TRUE(SetCommTimeouts(server, &kTransferTimeouts)) << GetLastError();
  }

  // `text` written on `from` arrives on `to`.
  void ExpectCarried(HANDLE from, HANDLE to, const std::string& text) {
    EXPECT_EQ(Send(from, text), text.size()) << GetLastError() << "\n" << Reports();
    EXPECT_EQ(Receive(to, text.size()), text) << Reports();
  }

  std::string Reports() const { return "this computer:\n" + computer.Report() + "the remote device:\n" + remote.Report(); }

  system_test::QuenbySide remote{folder.Path() / "remote"};
  system_test::QuenbySide computer{folder.Path() / "computer"};
  // Closed before the processes end.
  Handle server, client, monitor;
};

TEST_F(SerialPortsTest, AClientPortConnectsToTheRemoteServerPortWhenOpened) {
  ASSERT_NO_FATAL_FAILURE(Connect());
  // The open returned once the remote's signals had come: data valid, ready to communicate,
  // ready to receive.
  DWORD lines = 0;
  ASSERT_TRUE(GetCommModemStatus(client, &lines)) << GetLastError();
  EXPECT_EQ(lines & (MS_RLSD_ON | MS_DSR_ON | MS_CTS_ON), MS_RLSD_ON | MS_DSR_ON | MS_CTS_ON);
  ExpectCarried(client, server, "hello from this computer");
  ExpectCarried(server, client, "hello from the remote device");
}

// Both sides write a megabyte at once; the remote takes its data in small reads with pauses,
// slower than the link, so the flow control holds this computer's write back instead of
// letting the remote's port lose data.
TEST_F(SerialPortsTest, AMegabyteGoesEachWayAtOnceWhileOneSideReadsSlowly) {
  ASSERT_NO_FATAL_FAILURE(Connect());
  constexpr std::size_t kLength = 1 << 20;
  const std::string toRemote = Pattern(kLength, 1);
  const std::string toComputer = Pattern(kLength, 2);
  std::size_t sentByComputer = 0, sentByRemote = 0;
  std::string atComputer;
  std::thread computerWrites([&] { sentByComputer = Send(client, toRemote); });
  std::thread remoteWrites([&] { sentByRemote = Send(server, toComputer); });
  std::thread computerReads([&] { atComputer = Receive(client, kLength); });
  // At most 2 KiB every 4 ms: about half a megabyte a second, well below what the link carries.
  const std::string atRemote = Receive(server, kLength, 2048, 4ms);
  computerWrites.join();
  remoteWrites.join();
  computerReads.join();
  EXPECT_EQ(sentByComputer, kLength);
  EXPECT_EQ(sentByRemote, kLength);
  ExpectSameOctets(atRemote, toRemote, "what the remote device received");
  ExpectSameOctets(atComputer, toComputer, "what this computer received");
}

// DTR and RTS of one side are DSR and CTS of the other: in its modem status, and as the events
// of a wait that was in flight when they changed.
TEST_F(SerialPortsTest, DtrAndRtsOfOneSideShowAsDsrAndCtsOnTheOther) {
  ASSERT_NO_FATAL_FAILURE(Connect());
  struct Change {
    const char* what;
    bool byComputer;
    DWORD function;
    DWORD event;       // the event the other side's wait ends with
    DWORD linesSeen;   // DSR and CTS as the other side sees them afterwards
  };
  const Change kChanges[] = {
      {"this computer drops DTR", true, CLRDTR, EV_DSR, MS_CTS_ON},
      {"this computer drops RTS", true, CLRRTS, EV_CTS, 0},
      {"this computer raises DTR", true, SETDTR, EV_DSR, MS_DSR_ON},
      {"this computer raises RTS", true, SETRTS, EV_CTS, MS_DSR_ON | MS_CTS_ON},
      {"the remote drops RTS", false, CLRRTS, EV_CTS, MS_DSR_ON},
      {"the remote drops DTR", false, CLRDTR, EV_DSR, 0},
  };
  for (const Change& change : kChanges) {
    SCOPED_TRACE(change.what);
    const HANDLE changing = change.byComputer ? client : server;
    const HANDLE watching = change.byComputer ? server : client;
    ASSERT_TRUE(SetCommMask(watching, EV_DSR | EV_CTS)) << GetLastError();
    DWORD events = 0;
    Overlapped wait(watching);
    ASSERT_FALSE(WaitCommEvent(watching, &events, &wait.state));
    ASSERT_EQ(GetLastError(), ERROR_IO_PENDING);

    ASSERT_TRUE(EscapeCommFunction(changing, change.function)) << GetLastError();
    ASSERT_TRUE(wait.Completes()) << "the wait did not end";
    DWORD ignored = 0;
    ASSERT_TRUE(GetOverlappedResult(watching, &wait.state, &ignored, FALSE)) << GetLastError();
    EXPECT_EQ(events, change.event);
    DWORD lines = 0;
    ASSERT_TRUE(GetCommModemStatus(watching, &lines)) << GetLastError();
    EXPECT_EQ(lines & (MS_DSR_ON | MS_CTS_ON), change.linesSeen);
  }
}

// A baud rate or line control set on a port is negotiated with the peer, and the request ends
// with the peer's acknowledgement (without it, it would wait for minutes). The peer answers
// but does not apply what it is asked, so its own settings show nothing of it: what can be seen
// is the acknowledged request, the port's own settings and a link that still carries data.
TEST_F(SerialPortsTest, LineSettingsAreAcknowledgedByThePeer) {
  ASSERT_NO_FATAL_FAILURE(Connect());
  std::array<std::uint8_t, nt::SerialLineControl::kSize> sevenEvenOne{};
  nt::EncodeLineControl({nt::STOP_BIT_1, nt::EVEN_PARITY, 7}, sevenEvenOne);
  const std::uint32_t baud = 57600;
  for (const bool onComputer : {true, false}) {
    SCOPED_TRACE(onComputer ? "set on this computer" : "set on the remote device");
    const HANDLE port = onComputer ? client : server;
    struct Setting {
      std::uint32_t code;
      const void* input;
      DWORD length;
    };
    for (const Setting& setting : {Setting{nt::IOCTL_SERIAL_SET_BAUD_RATE, &baud, sizeof baud},
                                   Setting{nt::IOCTL_SERIAL_SET_LINE_CONTROL, sevenEvenOne.data(), 3}}) {
      Overlapped request(port);
      DWORD returned = 0;
      ASSERT_FALSE(DeviceIoControl(port, setting.code, setting.input, setting.length, nullptr, 0, &returned,
                                   &request.state));
      ASSERT_TRUE(request.Completes()) << "no acknowledgement ended the request";
      EXPECT_TRUE(GetOverlappedResult(port, &request.state, &returned, FALSE)) << GetLastError();
    }
    EXPECT_EQ(ReadValue(port, nt::IOCTL_SERIAL_GET_BAUD_RATE), baud);
    std::array<std::uint8_t, nt::SerialLineControl::kSize> line{};
    DWORD returned = 0;
    ASSERT_TRUE(DeviceIoControl(port, nt::IOCTL_SERIAL_GET_LINE_CONTROL, nullptr, 0, line.data(), line.size(), &returned,
                                nullptr));
    EXPECT_EQ(line, sevenEvenOne);
  }
  ExpectCarried(client, server, "after the negotiation");
  ExpectCarried(server, client, "and back");
}

// The remote device closing its port takes the connection down: the read this computer has in
// progress ends as "not connected", and so does a write while the remote does not listen (its
// connection attempt fails). A port of the serial port service redials after that, where a
// dial-up or fax port would cancel the write: once the remote listens again, the next write
// connects anew.
TEST_F(SerialPortsTest, TheRemoteClosingEndsAPendingReadAndAWriteReconnectsOnceItListensAgain) {
  ASSERT_NO_FATAL_FAILURE(Connect());  // the remote's control port held open keeps its radio open
  char buffer[16];
  Overlapped read(client);
  ASSERT_FALSE(ReadFile(client, buffer, sizeof buffer, nullptr, &read.state));
  ASSERT_EQ(GetLastError(), ERROR_IO_PENDING);
  // The overlapped call returns before quenby has the read. A request sent after it on the same
  // handle and answered through the port's queues (started in order on quenby's dispatcher)
  // means the read is in progress in the port: only then does the connection's end concern it.
  ASSERT_TRUE(SetCommMask(client, 0)) << GetLastError();

  server.Close();
  ASSERT_TRUE(read.Completes()) << "the read did not end with the connection";
  DWORD got = 0;
  EXPECT_FALSE(GetOverlappedResult(client, &read.state, &got, FALSE));
  EXPECT_EQ(GetLastError(), ERROR_DEVICE_NOT_CONNECTED);
  EXPECT_EQ(got, 0u);

  DWORD written = 0;
  EXPECT_FALSE(WriteFile(client, "nobody listens", 14, &written, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_DEVICE_NOT_CONNECTED);

  ASSERT_NO_FATAL_FAILURE(OpenServer());
  ExpectCarried(client, server, "connected again");
  ExpectCarried(server, client, "welcome back");
}

// Nothing answers at the address: the stack pages it, the connection fails, and so does the open.
TEST_F(SerialPortsTest, OpeningAClientPortToADeviceThatIsNotThereFails) {
  ASSERT_NO_FATAL_FAILURE(StartComputer({0x00, 0xAA, 0x01, 0x09, 0x00, 0x42}));  // no controller's address
  const Handle port(computer.OpenPort());
  const DWORD error = GetLastError();
  EXPECT_FALSE(port.Valid());
  EXPECT_EQ(error, ERROR_GEN_FAILURE) << computer.Report();
  EXPECT_NE(computer.Report().find("a connection to 00-AA-01-09-00-42 failed"), std::string::npos) << computer.Report();
}

// ---- the ptys ----

// What comes from `fd` until `length` octets did, the bound passed, it ended, or `writer` (the
// pty they were written to, when given) was hung up.
std::string ReadFrom(int fd, std::size_t length, int writer = -1) {
  std::string received;
  const auto end = std::chrono::steady_clock::now() + kBound;
  while (received.size() < length) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    std::array<pollfd, 2> ready{pollfd{fd, POLLIN, 0}, pollfd{writer, 0, 0}};
    if (left.count() <= 0 || ::poll(ready.data(), writer >= 0 ? 2 : 1, static_cast<int>(left.count())) <= 0) break;
    if ((ready[1].revents & POLLHUP) != 0 || ready[0].revents == 0) break;
    char buffer[256];
    const ssize_t got = ::read(fd, buffer, std::min(sizeof buffer, length - received.size()));
    if (got <= 0) break;
    received.append(buffer, static_cast<std::size_t>(got));
  }
  return received;
}

bool WriteAll(int fd, const std::string& text) {
  return ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
}

TEST_F(SerialPortsTest, EachPortsPtyCarriesDataBothWaysWithPlainReadsAndWrites) {
  ASSERT_NO_FATAL_FAILURE(StartBoth());
  // Opening the remote's pty opens its server port, which listens.
  const Descriptor remotePty(OpenRawPty(remote.Pty()));
  ASSERT_GE(remotePty, 0) << std::strerror(errno);
  // Opening this computer's pty opens its client port, which connects. The remote's port opens
  // on a thread of the remote's quenby: should the connection come before it listens, the port
  // does not open and the pty is hung up (and says so), and the program opens the pty again.
  const std::string fromComputer = "typed on this computer\r\n";
  std::optional<Descriptor> computerPty;
  std::string received;
  for (int attempt = 0; attempt < 2 && received.empty(); ++attempt) {
    computerPty.emplace(OpenRawPty(computer.Pty()));
    ASSERT_GE(*computerPty, 0) << std::strerror(errno);
    ASSERT_TRUE(WriteAll(*computerPty, fromComputer));
    received = ReadFrom(remotePty, fromComputer.size(), *computerPty);
    if (computer.Report().find("the port did not open") == std::string::npos) break;
  }
  EXPECT_EQ(received, fromComputer) << Reports();
  const std::string fromRemote = "typed on the remote device\r\n";
  ASSERT_TRUE(WriteAll(remotePty, fromRemote));
  EXPECT_EQ(ReadFrom(*computerPty, fromRemote.size()), fromRemote) << Reports();
}

}  // namespace
