#include "platform/nt/lower_serial_port.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <memory>
#include <thread>
#include <vector>

#include "platform/nt/dispatcher.h"
#include "platform/nt/endpoint.h"
#include "platform/nt/major_function.h"
#include "tests/platform/serial_peer.h"
#include "tests/platform/test_wait.h"

namespace {

using Octets = std::vector<std::uint8_t>;
using testpeer::Kind;

// What one completion reported.
struct Completion {
  std::error_code error;
  std::size_t count = 0;
  bool onDispatcher = false;
};

class LowerSerialPortTest : public ::testing::TestWithParam<Kind> {
 protected:
  void SetUp() override {
    dispatcher.Start();
    peer = testpeer::MakePeer(GetParam());
    ASSERT_FALSE(port.Open(peer->Endpoint())) << peer->Endpoint();
    ASSERT_TRUE(peer->Connected());
  }
  // Completions and failure reports still queued run before the members they write to go.
  void TearDown() override {
    port.Close();
    dispatcher.Drain();
  }

  nt::IoCompletion Recorder(std::vector<Completion>& into) {
    return [this, &into](const std::error_code& error, std::size_t count) {
      notifier.Record([&] { into.push_back({error, count, dispatcher.OnDispatcherThread()}); });
    };
  }
  bool WaitFor(std::vector<Completion>& list, std::size_t n) {
    return notifier.WaitUntil([&] { return list.size() >= n; });
  }

  struct Failure {
    nt::LowerSerialPort::Direction direction;
    std::error_code error;
    std::size_t completionsBefore;
  };

  nt::Dispatcher dispatcher;
  nt::LowerSerialPort port{dispatcher};
  std::unique_ptr<testpeer::SerialPeer> peer;
  testwait::Notifier notifier;
  std::vector<Completion> reads, writes;
  std::vector<Failure> failures;
};

TEST_P(LowerSerialPortTest, ReadCompletesOnceWithExactlyTheCountAskedFor) {
  Octets buffer(10, 0);
  ASSERT_TRUE(port.Read(buffer.data(), 4, Recorder(reads)));
  // Delivered in pieces: the read waits for all four octets.
  ASSERT_TRUE(peer->Write({0x04, 0x0E}));
  ASSERT_TRUE(peer->Write({0x04}));
  ASSERT_TRUE(peer->Write({0x01, 0xAA, 0xBB}));  // one more than asked for: it stays for the next read
  ASSERT_TRUE(WaitFor(reads, 1));
  dispatcher.Drain();
  ASSERT_EQ(reads.size(), 1u);
  EXPECT_FALSE(reads[0].error);
  EXPECT_EQ(reads[0].count, 4u);
  EXPECT_TRUE(reads[0].onDispatcher);
  EXPECT_EQ(Octets(buffer.begin(), buffer.begin() + 4), (Octets{0x04, 0x0E, 0x04, 0x01}));

  ASSERT_TRUE(port.Read(buffer.data(), 3, Recorder(reads)));
  ASSERT_TRUE(peer->Write({0xCC}));
  ASSERT_TRUE(WaitFor(reads, 2));
  EXPECT_EQ(reads[1].count, 3u);
  EXPECT_EQ(Octets(buffer.begin(), buffer.begin() + 3), (Octets{0xAA, 0xBB, 0xCC}));
}

TEST_P(LowerSerialPortTest, OneReadAndOneWriteOutstandingAtMost) {
  Octets in(8, 0);
  const Octets out{0x01, 0x03, 0x0C, 0x00};
  std::vector<Completion> refused;
  ASSERT_TRUE(port.Read(in.data(), 8, Recorder(reads)));
  EXPECT_TRUE(port.ReadOutstanding());
  EXPECT_FALSE(port.Read(in.data(), 8, Recorder(refused)));
  ASSERT_TRUE(port.Write(out.data(), out.size(), Recorder(writes)));
  // The write may complete at any moment; a second one is refused while it is outstanding.
  const bool secondAccepted = port.Write(out.data(), out.size(), Recorder(writes));
  ASSERT_TRUE(WaitFor(writes, secondAccepted ? 2 : 1));
  EXPECT_EQ(peer->Read(secondAccepted ? 8 : 4).size(), secondAccepted ? 8u : 4u);
  EXPECT_FALSE(writes[0].error);
  EXPECT_EQ(writes[0].count, 4u);
  // After its completion the next write is accepted.
  EXPECT_FALSE(port.WriteOutstanding());
  ASSERT_TRUE(port.Write(out.data(), out.size(), Recorder(writes)));
  EXPECT_EQ(peer->Read(4), out);
  port.Close();
  dispatcher.Drain();
  EXPECT_TRUE(refused.empty()) << "a refused operation never completes";
}

TEST_P(LowerSerialPortTest, LargeWriteArrivesWhole) {
  Octets out(3000);
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = static_cast<std::uint8_t>(i * 7);
  ASSERT_TRUE(port.Write(out.data(), out.size(), Recorder(writes)));
  EXPECT_EQ(peer->Read(out.size()), out);
  ASSERT_TRUE(WaitFor(writes, 1));
  EXPECT_EQ(writes[0].count, out.size());
}

// Reads of whatever has arrived, as the stack host makes them: one made while nothing is there
// completes when octets come, one made after octets came (the dispatcher having run meanwhile)
// takes them at once. Many rounds, so that an arrival in the moment a read finds the line empty
// would show as a read that never completes. Clean-up and close end a waiting one.
TEST_P(LowerSerialPortTest, ReadsOfWhateverHasArrived) {
  Octets buffer(64);
  for (std::uint8_t round = 0; round < 200; ++round) {
    ASSERT_TRUE(port.ReadSome(buffer.data(), buffer.size(), Recorder(reads)));
    ASSERT_TRUE(peer->Write({round, 0xA5}));
    ASSERT_TRUE(WaitFor(reads, round + 1u)) << "round " << int(round);
    const Completion got = notifier.Read([&] { return reads.back(); });
    ASSERT_FALSE(got.error);
    // The two octets may come as two reads.
    std::size_t count = got.count;
    if (count == 1) {
      ASSERT_TRUE(port.ReadSome(buffer.data() + 1, buffer.size() - 1, Recorder(reads)));
      ASSERT_TRUE(WaitFor(reads, round + 2u));
      count += notifier.Read([&] { return reads.back().count; });
      notifier.Record([&] { reads.pop_back(); });
    }
    ASSERT_EQ(count, 2u);
    EXPECT_EQ(Octets(buffer.begin(), buffer.begin() + 2), (Octets{round, 0xA5}));
  }
  reads.clear();

  // Octets that came while no read was outstanding, more than one read takes.
  Octets sent(100);
  for (std::size_t i = 0; i < sent.size(); ++i) sent[i] = static_cast<std::uint8_t>(i);
  ASSERT_TRUE(peer->Write(sent));
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  dispatcher.Drain();
  Octets got;
  while (got.size() < sent.size()) {
    const std::size_t before = notifier.Read([&] { return reads.size(); });
    ASSERT_TRUE(port.ReadSome(buffer.data(), buffer.size(), Recorder(reads)));
    ASSERT_TRUE(WaitFor(reads, before + 1));
    const Completion c = notifier.Read([&] { return reads.back(); });
    ASSERT_FALSE(c.error);
    got.insert(got.end(), buffer.begin(), buffer.begin() + c.count);
  }
  EXPECT_EQ(got, sent);

  // A waiting read ends with the clean-up as cancelled; the next one waits again, and Close ends
  // it.
  reads.clear();
  ASSERT_TRUE(port.ReadSome(buffer.data(), buffer.size(), Recorder(reads)));
  EXPECT_EQ(port.SendRequest(nt::IRP_MJ_CLEANUP), nt::STATUS_SUCCESS);
  ASSERT_EQ(notifier.Read([&] { return reads.size(); }), 1u);
  EXPECT_EQ(nt::StatusOfIoError(reads[0].error), nt::STATUS_CANCELLED);
  ASSERT_TRUE(port.ReadSome(buffer.data(), buffer.size(), Recorder(reads)));
  port.Close();
  ASSERT_EQ(notifier.Read([&] { return reads.size(); }), 2u);
  EXPECT_TRUE(reads[1].error);
}

// What the line takes at once is written at once, with no completion; a socket that is full
// takes only part (or nothing) and the call still returns. A serial line writes nothing this way.
TEST_P(LowerSerialPortTest, WriteNowTakesWhatTheLineTakesAtOnce) {
  const Octets out{0x02, 0x01, 0x20, 0x05, 0x00};
  std::size_t written = 0;
  dispatcher.Call([&] { written = port.WriteNow(out.data(), out.size()); });
  if (GetParam() == Kind::Pty) {
    EXPECT_EQ(written, 0u);
    return;
  }
  ASSERT_EQ(written, out.size());
  EXPECT_EQ(peer->Read(out.size()), out);
  EXPECT_EQ(port.WriteNow(out.data(), out.size()), 0u) << "only on the dispatcher thread";

  // Nobody reads the peer: the socket fills, and WriteNow returns short instead of waiting.
  const Octets block(64 * 1024, 0x33);
  std::size_t last = block.size();
  std::size_t total = 0;
  for (int i = 0; i < 1000 && last == block.size(); ++i) {
    dispatcher.Call([&] { last = port.WriteNow(block.data(), block.size()); });
    total += last;
  }
  EXPECT_LT(last, block.size());
  EXPECT_EQ(peer->Read(total).size(), total);
}

// Close with a read pending: the read completes once, with an error, before Close returns, and
// its buffer is no longer touched (the sanitizer build watches the freed buffer).
TEST_P(LowerSerialPortTest, CloseEndsAPendingRead) {
  auto buffer = std::make_unique<std::uint8_t[]>(16);
  ASSERT_TRUE(port.Read(buffer.get(), 16, Recorder(reads)));
  ASSERT_TRUE(peer->Write({1, 2, 3}));
  port.Close();
  ASSERT_EQ(notifier.Read([&] { return reads.size(); }), 1u) << "completed before Close returned";
  EXPECT_TRUE(reads[0].error);
  buffer.reset();
  peer->Write({4, 5, 6});  // may fail: the other end has gone
  EXPECT_FALSE(port.IsOpen());
  Octets again(4);
  EXPECT_FALSE(port.Read(again.data(), 4, Recorder(reads)));
  EXPECT_FALSE(port.Write(again.data(), 4, Recorder(writes)));
  dispatcher.Drain();
  EXPECT_EQ(reads.size(), 1u);
  port.Close();  // closing twice is harmless
}

TEST_P(LowerSerialPortTest, CloseFromInsideACompletion) {
  Octets buffer(2);
  ASSERT_TRUE(port.Read(buffer.data(), 2, [&](const std::error_code&, std::size_t) {
    port.Close();
    notifier.Record([&] { reads.push_back({}); });
  }));
  ASSERT_TRUE(peer->Write({1, 2}));
  ASSERT_TRUE(WaitFor(reads, 1));
  EXPECT_FALSE(port.IsOpen());
}

// The clean-up request ends the pending read before it returns, as cancelled, and the port stays
// open: reads after it work, and it is released by Close.
TEST_P(LowerSerialPortTest, CleanUpEndsAPendingReadAndKeepsThePortOpen) {
  std::vector<std::error_code> failures;
  port.SetFailureReport([&](nt::LowerSerialPort::Direction, const std::error_code& e) {
    notifier.Record([&] { failures.push_back(e); });
  });
  auto buffer = std::make_unique<std::uint8_t[]>(16);
  ASSERT_TRUE(port.Read(buffer.get(), 16, Recorder(reads)));
  ASSERT_TRUE(peer->Write({1, 2, 3}));
  EXPECT_EQ(port.SendRequest(nt::IRP_MJ_CLEANUP), nt::STATUS_SUCCESS);
  ASSERT_EQ(notifier.Read([&] { return reads.size(); }), 1u) << "completed before the clean-up returned";
  EXPECT_EQ(nt::StatusOfIoError(reads[0].error), nt::STATUS_CANCELLED);
  EXPECT_FALSE(port.ReadOutstanding());
  buffer.reset();  // no longer touched (the sanitizer build watches it)

  EXPECT_TRUE(port.IsOpen());
  Octets again(2);
  ASSERT_TRUE(port.Read(again.data(), 2, Recorder(reads)));
  ASSERT_TRUE(peer->Write({7, 8}));
  ASSERT_TRUE(WaitFor(reads, 2));
  EXPECT_FALSE(reads[1].error);
  port.Close();
  dispatcher.Drain();
  EXPECT_TRUE(failures.empty()) << "ending reads on purpose is no failure";
  EXPECT_EQ(port.SendRequest(nt::IRP_MJ_CLEANUP), nt::STATUS_SUCCESS) << "harmless on a closed port";
  EXPECT_EQ(port.SendRequest(nt::IRP_MJ_FLUSH_BUFFERS), nt::STATUS_INVALID_DEVICE_REQUEST);
}

// Sent on the dispatcher thread, which cannot wait for the completion, the clean-up still ends
// the read as cancelled without a failure report, and the port takes reads again afterwards.
TEST_P(LowerSerialPortTest, CleanUpOnTheDispatcherThread) {
  std::vector<std::error_code> failures;
  port.SetFailureReport([&](nt::LowerSerialPort::Direction, const std::error_code& e) {
    notifier.Record([&] { failures.push_back(e); });
  });
  Octets buffer(8);
  ASSERT_TRUE(port.Read(buffer.data(), buffer.size(), Recorder(reads)));
  dispatcher.Call([&] { EXPECT_EQ(port.SendRequest(nt::IRP_MJ_CLEANUP), nt::STATUS_SUCCESS); });
  ASSERT_TRUE(WaitFor(reads, 1));
  EXPECT_EQ(nt::StatusOfIoError(reads[0].error), nt::STATUS_CANCELLED);
  dispatcher.Drain();
  ASSERT_TRUE(port.Read(buffer.data(), 2, Recorder(reads)));
  ASSERT_TRUE(peer->Write({7, 8}));
  ASSERT_TRUE(WaitFor(reads, 2));
  EXPECT_FALSE(reads[1].error);
  EXPECT_TRUE(notifier.Read([&] { return failures.empty(); }));
}

// When the other end goes away, the outstanding read fails and the owner is told, after the
// read's own completion; so is a write that can no longer go out.
TEST_P(LowerSerialPortTest, AFailedReadOrWriteIsReportedToTheOwner) {
  port.SetFailureReport([&](nt::LowerSerialPort::Direction direction, const std::error_code& e) {
    notifier.Record([&] { failures.push_back({direction, e, reads.size() + writes.size()}); });
  });
  Octets in(4);
  ASSERT_TRUE(port.Read(in.data(), in.size(), Recorder(reads)));
  peer.reset();
  ASSERT_TRUE(notifier.WaitUntil([&] { return !failures.empty(); }));
  ASSERT_EQ(reads.size(), 1u);
  EXPECT_TRUE(reads[0].error);
  EXPECT_EQ(failures[0].direction, nt::LowerSerialPort::Direction::Read);
  EXPECT_EQ(failures[0].error, reads[0].error);
  EXPECT_EQ(failures[0].completionsBefore, 1u);

  // Writes into the void fail, at the latest once the peer's end has refused the first.
  const Octets out(64, 0x5A);
  for (int attempt = 0; attempt < 50 && notifier.Read([&] { return failures.size(); }) < 2; ++attempt) {
    const std::size_t before = notifier.Read([&] { return writes.size(); });
    ASSERT_TRUE(port.Write(out.data(), out.size(), Recorder(writes)));
    ASSERT_TRUE(WaitFor(writes, before + 1));
  }
  ASSERT_TRUE(notifier.WaitUntil([&] { return failures.size() >= 2; }));
  EXPECT_EQ(failures[1].direction, nt::LowerSerialPort::Direction::Write);
  EXPECT_TRUE(failures[1].error);
}

// Without a report of the owner's, a failure still shows: on standard error.
TEST_P(LowerSerialPortTest, AFailureWithoutAnOwnersReportGoesToStandardError) {
  Octets in(4);
  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(port.Read(in.data(), in.size(), Recorder(reads)));
  peer.reset();
  const bool ended = WaitFor(reads, 1);
  dispatcher.Drain();
  const std::string written = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(ended);
  EXPECT_NE(written.find("lower serial port: read failed"), std::string::npos) << written;
}

INSTANTIATE_TEST_SUITE_P(Endpoints, LowerSerialPortTest,
                         ::testing::Values(Kind::Pty, Kind::UnixSocket, Kind::Tcp),
                         [](const auto& info) { return std::string(testpeer::KindName(info.param)); });

// ---- opening ----

TEST(LowerSerialPortOpen, NamesThatCannotBeOpenedFail) {
  nt::Dispatcher dispatcher;
  nt::LowerSerialPort port(dispatcher);
  const char* names[] = {"", "unix:", "tcp:", "tcp:localhost", "tcp::80", "/nonexistent/ttyQ0",
                         "unix:/nonexistent/socket"};
  for (const char* name : names) {
    EXPECT_TRUE(port.Open(name)) << name;
    EXPECT_FALSE(port.IsOpen()) << name;
  }
}

TEST(LowerSerialPortOpen, EndpointNamesAreParsed) {
  struct Case {
    const char* name;
    nt::EndpointKind kind;
    const char* path;
    const char* host;
    const char* port;
  };
  const Case cases[] = {
      {"/dev/ttyS0", nt::EndpointKind::Device, "/dev/ttyS0", "", ""},
      {"unix:/tmp/bt-server-bredr", nt::EndpointKind::UnixSocket, "/tmp/bt-server-bredr", "", ""},
      {"tcp:radio.local:4000", nt::EndpointKind::Tcp, "", "radio.local", "4000"},
      {"tcp:[::1]:4000", nt::EndpointKind::Tcp, "", "::1", "4000"},
      {"tcp:host:", nt::EndpointKind::Invalid, "", "", ""},
  };
  for (const Case& c : cases) {
    const nt::EndpointName parsed = nt::ParseEndpoint(c.name);
    EXPECT_EQ(parsed.kind, c.kind) << c.name;
    if (parsed.kind == nt::EndpointKind::Invalid) continue;
    EXPECT_EQ(parsed.path, c.path) << c.name;
    EXPECT_EQ(parsed.host, c.host) << c.name;
    EXPECT_EQ(parsed.port, c.port) << c.name;
  }
}

TEST(LowerSerialPortOpen, SecondOpenIsRefusedAndReopenAfterCloseWorks) {
  nt::Dispatcher dispatcher;
  dispatcher.Start();
  auto peer = testpeer::MakePeer(Kind::Pty);
  nt::LowerSerialPort port(dispatcher);
  ASSERT_FALSE(port.Open(peer->Endpoint()));
  EXPECT_TRUE(port.Open(peer->Endpoint()));
  port.Close();
  ASSERT_FALSE(port.Open(peer->Endpoint()));
  EXPECT_TRUE(port.IsOpen());
}

// The line of a tty is raw, 8 data bits, no parity, one stop bit, with RTS/CTS hand-flow only
// when asked for.
class SerialLineTest : public ::testing::TestWithParam<bool> {};

TEST_P(SerialLineTest, LineIsPrepared) {
  nt::Dispatcher dispatcher;
  auto peer = testpeer::MakePeer(Kind::Pty);
  nt::LowerSerialPort port(dispatcher);
  nt::SerialLineSettings settings;
  settings.rtsCtsHandFlow = GetParam();
  ASSERT_FALSE(port.Open(peer->Endpoint(), settings));
  const int fd = ::open(peer->Endpoint().c_str(), O_RDWR | O_NOCTTY);
  ASSERT_GE(fd, 0);
  termios tio{};
  ASSERT_EQ(::tcgetattr(fd, &tio), 0);
  ::close(fd);
  EXPECT_EQ(tio.c_cflag & CSIZE, static_cast<tcflag_t>(CS8));
  EXPECT_EQ(tio.c_cflag & PARENB, 0u);
  EXPECT_EQ(tio.c_cflag & CSTOPB, 0u);
  EXPECT_NE(tio.c_cflag & CREAD, 0u);
  EXPECT_EQ(tio.c_lflag & (ICANON | ECHO | ISIG | IEXTEN), 0u);
  EXPECT_EQ(tio.c_iflag & (ICRNL | IXON | ISTRIP), 0u);
  EXPECT_EQ(tio.c_oflag & OPOST, 0u);
  EXPECT_EQ((tio.c_cflag & CRTSCTS) != 0, GetParam());
}

INSTANTIATE_TEST_SUITE_P(HandFlow, SerialLineTest, ::testing::Bool());

// Only a pseudo terminal may lack modem control lines. The same errors from a real serial
// device mean it does not work, and opening it must say so.
TEST(SerialLineModemLines, ErrorsAreForgivenOnlyOnAPseudoTerminal) {
  const struct {
    int error;
    bool pseudoTerminal;
    bool fails;
  } cases[] = {
      {EIO, true, false},    {EINVAL, true, false},   {ENOTTY, true, false},  {EPERM, true, true},
      {EIO, false, true},    {EINVAL, false, true},   {ENOTTY, false, true},  {EPERM, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "errno " << c.error << (c.pseudoTerminal ? " on a pty" : " on a tty"));
    const std::error_code result = nt::ModemLineError(c.error, c.pseudoTerminal);
    EXPECT_EQ(static_cast<bool>(result), c.fails);
    if (c.fails) {
      EXPECT_EQ(result.value(), c.error);
    }
  }
}

TEST(SerialLineModemLines, PseudoTerminalsAreTold) {
  auto peer = testpeer::MakePeer(Kind::Pty);
  const int pty = ::open(peer->Endpoint().c_str(), O_RDWR | O_NOCTTY);
  ASSERT_GE(pty, 0);
  EXPECT_TRUE(nt::IsPseudoTerminal(pty));
  ::close(pty);
  const int null = ::open("/dev/null", O_RDWR);
  ASSERT_GE(null, 0);
  EXPECT_FALSE(nt::IsPseudoTerminal(null)) << "a character device, but no pseudo terminal";
  ::close(null);
}

}  // namespace
