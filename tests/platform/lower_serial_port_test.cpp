#include "platform/nt/lower_serial_port.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <memory>
#include <vector>

#include "platform/nt/dispatcher.h"
#include "platform/nt/endpoint.h"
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
  void TearDown() override { port.Close(); }

  nt::IoCompletion Recorder(std::vector<Completion>& into) {
    return [this, &into](const std::error_code& error, std::size_t count) {
      notifier.Record([&] { into.push_back({error, count, dispatcher.OnDispatcherThread()}); });
    };
  }
  bool WaitFor(std::vector<Completion>& list, std::size_t n) {
    return notifier.WaitUntil([&] { return list.size() >= n; });
  }

  nt::Dispatcher dispatcher;
  nt::LowerSerialPort port{dispatcher};
  std::unique_ptr<testpeer::SerialPeer> peer;
  testwait::Notifier notifier;
  std::vector<Completion> reads, writes;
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
