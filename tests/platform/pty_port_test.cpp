/*
 * Plays both sides of a published pty: the tests act as the serial program on the slave, while the
 * fixture's driver stands for the port, recording requests and holding or completing them on
 * demand. A PtyPort between the two opens the port when the slave is opened, carries octets both
 * ways and closes the port after the program leaves. It does so while the test runs on, so a test
 * waits, within a bound, for a recorded event, request or report before it checks the outcome.
 * Folder rules for the link are checked through Start, and the last test passes termios values
 * straight to the conversion without a pty.
 */
#include "platform/nt/pty_port.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "platform/nt/serial_requests.h"
#include "tests/platform/endpoint_fixture.h"

namespace {

using Octets = std::vector<std::uint8_t>;

// The i / 251 term keeps the sequence from repeating every 256 octets, so lost or swapped blocks
// show up: octet 0 is 0, while octet 256 is 1792 + 1, which is 1 modulo 256.
Octets Pattern(std::size_t length) {
  Octets octets(length);
  for (std::size_t i = 0; i < length; ++i) octets[i] = static_cast<std::uint8_t>(i * 7 + i / 251);
  return octets;
}

Octets OctetsOf(const std::string& text) { return Octets(text.begin(), text.end()); }

// Reads `length` octets from `fd`; fewer when it hangs up, ends or stays silent past the bound.
Octets ReadFrom(int fd, std::size_t length) {
  Octets got;
  std::vector<std::uint8_t> chunk(4096);
  while (got.size() < length) {
    pollfd ready{.fd = fd, .events = POLLIN, .revents = 0};
    // The bound applies to each wait, not to the whole read, so a slow but steady sender is read
    // to the end.
    if (::poll(&ready, 1, static_cast<int>(testwait::kBound.count())) != 1) break;
    // Asking for no more than is still missing leaves later octets in the pty for the next reader.
    const ssize_t n = ::read(fd, chunk.data(), std::min(chunk.size(), length - got.size()));
    if (n <= 0) break;
    got.insert(got.end(), chunk.begin(), chunk.begin() + n);
  }
  return got;
}

// True when `fd`'s pty has been hung up: its read ends (end of file or EIO) within the bound.
bool HungUp(int fd) {
  // A hang-up wakes poll although only POLLIN is requested, since POLLHUP is reported regardless
  // of events.
  pollfd ready{.fd = fd, .events = POLLIN, .revents = 0};
  if (::poll(&ready, 1, static_cast<int>(testwait::kBound.count())) != 1) return false;
  std::uint8_t octet = 0;
  // An octet still waiting makes this false, so a caller must have drained the output it expects
  // first.
  return ::read(fd, &octet, 1) <= 0;
}

// Yields an empty string when the path is missing or is no link, because the error is dropped;
// comparisons of targets rely on that.
std::string LinkTarget(const std::filesystem::path& link) {
  std::error_code error;
  return std::filesystem::read_symlink(link, error).string();
}

class PtyPortTest : public endpoint_test::EndpointFixture {
 protected:
  // Stops the port while the fixture it uses still stands. A test may have stopped it already, so
  // Stop has to bear a second call.
  void TearDown() override {
    if (pty) pty->Stop();
    EndpointFixture::TearDown();
  }

  std::filesystem::path Folder() const { return folder / "run"; }

  // The handler captures the fixture, and the members reports and reported are destroyed before
  // pty, so the port has to be stopped before destruction begins. Recording through the notifier
  // is what lets a waiting test see the new report.
  std::unique_ptr<nt::PtyPort> MakePty(const std::string& port) {
    return std::make_unique<nt::PtyPort>(io, port, Folder(), [this](const std::string& message) {
      reported.Record([&] { reports.push_back(message); });
    });
  }
  void Publish(const std::string& port) {
    // Stored before Start, so that TearDown stops the port even when starting it fails.
    pty = MakePty(port);
    const std::error_code error = pty->Start();
    ASSERT_FALSE(error) << error.message();
  }
  // Opens the pty through its link, as a serial program would.
  int OpenSlave(int flags = 0) {
    // O_NOCTTY keeps the pty from becoming the test process's controlling terminal, where a
    // hang-up could bring it a SIGHUP.
    const int fd = ::open(pty->LinkPath().c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC | flags);
    EXPECT_GE(fd, 0) << std::strerror(errno);
    return fd;
  }
  // Joins the octets of the requests as they were sent, not as they were completed: a request
  // ended short counts in full, and its resent rest counts again.
  Octets WrittenToPort() {
    return driver.notifier.Read([&] {
      Octets all;
      for (const auto& write : driver.seen.writes) all.insert(all.end(), write.begin(), write.end());
      return all;
    });
  }
  bool PortGot(std::size_t octets) {
    return driver.notifier.WaitUntil([&] {
      std::size_t total = 0;
      for (const auto& write : driver.seen.writes) total += write.size();
      return total >= octets;
    });
  }
  // Searches the whole record, so a request sent before the call matches too. To prove a change,
  // ask for a value that was not sent earlier.
  bool SawControl(std::uint32_t code, const Octets& input) {
    return driver.notifier.WaitUntil([&] {
      const auto& controls = driver.seen.controls;
      return std::find(controls.begin(), controls.end(), std::make_pair(code, input)) != controls.end();
    });
  }
  std::size_t Count(const std::string& event) {
    const std::vector<std::string> events = Events();
    return static_cast<std::size_t>(std::count(events.begin(), events.end(), event));
  }

  std::unique_ptr<nt::PtyPort> pty;
  testwait::Notifier reported;
  std::vector<std::string> reports;  // under `reported`
};

TEST_F(PtyPortTest, OpeningTheSlaveOpensThePortDataFlowsBothWaysAndClosingItClosesThePort) {
  Publish("COM5");
  ASSERT_TRUE(std::filesystem::is_symlink(Folder() / "COM5"));
  const int slave = OpenSlave();
  ASSERT_TRUE(Saw("create COM5"));

  // Program to port: more than one request carries, all of it in order.
  const Octets out = Pattern(100000);
  // A blocking write of this size returns only when the pty has taken everything, so it runs on
  // its own thread while the test waits for the port with a bound.
  std::thread writer([&] { EXPECT_EQ(::write(slave, out.data(), out.size()), static_cast<ssize_t>(out.size())); });
  EXPECT_TRUE(PortGot(out.size()));
  writer.join();
  EXPECT_EQ(WrittenToPort(), out);

  // Port to program: each read the port completes comes out of the slave, whether or not the
  // program keeps up.
  const Octets in = Pattern(60000);
  std::thread feeder([&] {
    for (std::size_t at = 0; at < in.size(); at += 5000) {
      // A read can be completed only while the port has one pending. The 60000 octets go out as 12
      // reads of 5000, each waiting for the next request.
      ASSERT_TRUE(driver.notifier.WaitUntil([&] { return driver.seen.pendingReads == 1; }));
      ASSERT_TRUE(driver.CompleteRead(std::span<const std::uint8_t>(in).subspan(at, 5000)));
    }
  });
  EXPECT_EQ(ReadFrom(slave, in.size()), in);
  feeder.join();

  ::close(slave);
  EXPECT_TRUE(Saw("cleanup COM5"));
  EXPECT_TRUE(Saw("close COM5"));
  EXPECT_TRUE(reported.Read([&] { return reports.empty(); }));
}

TEST_F(PtyPortTest, WhatAProgramWritesAndClosesAtOnceStillReachesThePort) {
  Publish("COM6");
  const int program = OpenSlave();
  ASSERT_EQ(::write(program, "one line\n", 9), 9);
  ::close(program);
  EXPECT_TRUE(PortGot(9));
  EXPECT_EQ(WrittenToPort(), OctetsOf("one line\n"));
  EXPECT_TRUE(Saw("close COM6"));
}

TEST_F(PtyPortTest, WhatAProgramWritesWhileThePortIsStillClosingGoesToItOnceReopened) {
  Publish("COM7");  // its close waits until released
  ::close(OpenSlave());
  // The cleanup has been seen but the close is held back, so the next open falls between the two.
  ASSERT_TRUE(Saw("cleanup COM7"));
  const int program = OpenSlave();
  ASSERT_EQ(::write(program, "late", 4), 4);
  ::close(program);
  driver.ReleaseCloses();
  // The second create proves that the port was opened anew for the waiting octets and not written
  // through the handle being closed.
  EXPECT_TRUE(testwait::PollUntil([&] { return Count("create COM7") == 2; }));
  EXPECT_TRUE(PortGot(4));
  EXPECT_EQ(WrittenToPort(), OctetsOf("late"));
  EXPECT_TRUE(testwait::PollUntil([&] { return Count("close COM7") == 2; }));
}

TEST_F(PtyPortTest, AWriteThePortHoldsKeepsFurtherOctetsInThePty) {
  // Set before publishing, so that the very first write request is already held.
  driver.HoldWrites();
  Publish("COM5");
  // Without O_NONBLOCK the loop below would block for good once the pty is full, instead of ending
  // with EAGAIN.
  const int slave = OpenSlave(O_NONBLOCK);
  ASSERT_TRUE(Saw("create COM5"));

  // The program can write only until the pty's buffer is full: nothing reads it meanwhile.
  Octets sent;
  const Octets block = Pattern(1000);
  for (;;) {
    const ssize_t n = ::write(slave, block.data(), block.size());
    if (n < 0) {
      ASSERT_EQ(errno, EAGAIN);
      break;
    }
    // A nearly full pty may take only part of a block, so only the n accepted octets are expected
    // at the port.
    sent.insert(sent.end(), block.begin(), block.begin() + n);
    // Ends the loop at 16 MiB if the pty is being drained, since EAGAIN might then never come.
    ASSERT_LT(sent.size(), 16u << 20) << "the pty is read while its port holds a write";
  }
  ASSERT_TRUE(testwait::PollUntil([&] { return driver.HeldWrites() == 1; }));
  EXPECT_EQ(driver.notifier.Read([&] { return driver.seen.writes.size(); }), 1u);

  // Released one at a time, the writes carry everything, in order.
  for (std::size_t completed = 0; WrittenToPort().size() < sent.size() || driver.HeldWrites() > 0; ++completed) {
    ASSERT_TRUE(testwait::PollUntil([&] { return driver.HeldWrites() == 1; }));
    // One request at a time: after 0 completions exactly 1 has been sent, after 1 exactly 2. The
    // last request already counts as written while held, which is why the loop also looks at the
    // held writes.
    ASSERT_EQ(driver.notifier.Read([&] { return driver.seen.writes.size(); }), completed + 1);
    ASSERT_TRUE(driver.CompleteWrite());
  }
  EXPECT_EQ(WrittenToPort(), sent);
  ::close(slave);
  EXPECT_TRUE(Saw("close COM5"));
}

TEST_F(PtyPortTest, AWriteThePortEndsShortGoesOnWithItsRestFirst) {
  driver.HoldWrites();
  Publish("COM5");
  const int slave = OpenSlave();
  ASSERT_TRUE(Saw("create COM5"));
  ASSERT_EQ(::write(slave, "first", 5), 5);
  // Waiting here makes "first" a request of its own; otherwise both writes could be joined into
  // one.
  ASSERT_TRUE(testwait::PollUntil([&] { return driver.HeldWrites() == 1; }));
  ASSERT_EQ(::write(slave, "second", 6), 6);

  // The port takes "fi" of "first", so "rst" must be sent before "second", which leaves the two
  // requests completed below.
  ASSERT_TRUE(driver.CompleteWrite(2));  // as the port ends its write when the link is lost
  for (int write = 0; write < 2; ++write) {
    ASSERT_TRUE(testwait::PollUntil([&] { return driver.HeldWrites() == 1; }));
    ASSERT_TRUE(driver.CompleteWrite());
  }
  // The octets of each write request as sent: all of the first, its rest again, then the next.
  EXPECT_EQ(WrittenToPort(), OctetsOf("firstrstsecond"));
  ::close(slave);
}

TEST_F(PtyPortTest, LineSettingsMadeOnThePtyReachThePort) {
  Publish("COM5");
  const int slave = OpenSlave();
  // The settings the pty has at open go first, the hand-flow record last; what follows is a change.
  Octets handFlow(nt::SerialHandFlow::kSize);
  nt::EncodeHandFlow({.controlHandShake = nt::SERIAL_DTR_CONTROL, .flowReplace = nt::SERIAL_RTS_CONTROL}, handFlow);
  // Waits for the opening settings to finish, so that the requests checked below come from the
  // tcsetattr call.
  ASSERT_TRUE(SawControl(nt::IOCTL_SERIAL_SET_HANDFLOW, handFlow));

  // Starts from the pty's present settings so that only speed, stop bits and flow control change;
  // the 8 data bits expected below are carried over.
  termios settings{};
  ASSERT_EQ(::tcgetattr(slave, &settings), 0);
  ::cfsetospeed(&settings, B9600);
  ::cfsetispeed(&settings, B9600);
  settings.c_cflag |= CSTOPB | CRTSCTS;
  ASSERT_EQ(::tcsetattr(slave, TCSANOW, &settings), 0);

  // The rate travels as four octets, lowest first: 9600 is 0x2580, hence 0x80, 0x25, 0, 0.
  EXPECT_TRUE(SawControl(nt::IOCTL_SERIAL_SET_BAUD_RATE, {0x80, 0x25, 0, 0}));
  EXPECT_TRUE(SawControl(nt::IOCTL_SERIAL_SET_LINE_CONTROL, {nt::STOP_BITS_2, nt::NO_PARITY, 8}));
  nt::EncodeHandFlow({.controlHandShake = nt::SERIAL_DTR_CONTROL | nt::SERIAL_CTS_HANDSHAKE,
                      .flowReplace = nt::SERIAL_RTS_HANDSHAKE},
                     handFlow);
  EXPECT_TRUE(SawControl(nt::IOCTL_SERIAL_SET_HANDFLOW, handFlow));
  ::close(slave);
}

TEST_F(PtyPortTest, APortThatDoesNotOpenHangsThePtyUpAndIsReported) {
  // Another handle has the exclusive port.
  std::shared_ptr<nt::FileObject> holder;
  ASSERT_EQ(io.Open("\\\\.\\COM5", holder), nt::STATUS_SUCCESS);
  Publish("COM5");
  // Noted before the open, because the hang-up leads to a new pty and the link then points
  // elsewhere.
  const std::string firstSlave = LinkTarget(pty->LinkPath());
  const int slave = OpenSlave();

  // The program's own open of the slave has already succeeded by the time the port refuses, so a
  // hang-up is how it learns of the failure.
  EXPECT_TRUE(HungUp(slave));
  EXPECT_TRUE(reported.WaitUntil([&] {
    return reports.size() == 1 && reports[0].find("COM5") != std::string::npos &&
           reports[0].find("0xC0000022") != std::string::npos;
  }));
  ::close(slave);
  EXPECT_TRUE(testwait::PollUntil([&] { return LinkTarget(pty->LinkPath()) != firstSlave; }));

  // Once the port is free, the next open through the link opens it.
  io.Close(*holder);
  const int again = OpenSlave();
  // The holder's open was the first create and this one is the second; the refused open adds none.
  // The closes add up to two in the same way.
  EXPECT_TRUE(testwait::PollUntil([&] { return Count("create COM5") == 2; }));
  ::close(again);
  EXPECT_TRUE(testwait::PollUntil([&] { return Count("close COM5") == 2; }));
}

TEST_F(PtyPortTest, StopClosesTheOpenPortHangsUpAndRemovesTheLink) {
  Publish("COM5");
  const int slave = OpenSlave();
  ASSERT_TRUE(Saw("create COM5"));
  // The slave is still open here, so the cleanup and close that follow come from Stop and not from
  // the program leaving.
  pty->Stop();
  EXPECT_TRUE(Saw("cleanup COM5"));
  EXPECT_TRUE(Saw("close COM5"));
  EXPECT_TRUE(HungUp(slave));
  // symlink_status looks at the link itself; following it would report a dangling link as absent.
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(Folder() / "COM5")));
  ::close(slave);
}

TEST_F(PtyPortTest, OnlyALinkOfOursToAPtyIsReplaced) {
  const std::filesystem::path link = Folder() / "COM5";
  struct Case {
    const char* what;
    std::function<void()> make;
    bool replaced;
  };
  const Case cases[] = {
      {"a link left behind by an earlier run", [&] { std::filesystem::create_symlink("/dev/pts/4000", link); }, true},
      {"a file", [&] { std::ofstream(link) << "kept"; }, false},
      {"a link elsewhere", [&] { std::filesystem::create_symlink(folder / "elsewhere", link); }, false},
      {"a folder", [&] { std::filesystem::create_directory(link); }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    c.make();
    const auto before = std::filesystem::symlink_status(link).type();
    // Empty for the file and the folder, so for those two the type taken above is what shows they
    // were left alone.
    const std::string target = LinkTarget(link);
    std::unique_ptr<nt::PtyPort> port = MakePty("COM5");
    const std::error_code error = port->Start();
    if (c.replaced) {
      EXPECT_FALSE(error);
      EXPECT_TRUE(LinkTarget(link).starts_with("/dev/pts/"));
      // The old target also begins with /dev/pts/, so only a different one proves that the link
      // was remade.
      EXPECT_NE(LinkTarget(link), target);
    } else {
      EXPECT_TRUE(error);
      EXPECT_EQ(std::filesystem::symlink_status(link).type(), before);
      EXPECT_EQ(LinkTarget(link), target);
    }
    // Also runs after a refused Start. The remove below then clears whatever was kept, so that the
    // next case finds the name free.
    port->Stop();
    std::filesystem::remove(link);
  }
}

// What Linux keeps of a pty's settings the pty shows; the rest of the reading is checked here.
TEST(PtyLineSettings, TermiosReadsAsTheSerialSettings) {
  struct Case {
    speed_t speed;
    tcflag_t cflag;
    nt::PtyLineSettings expected;
  };
  // CMSPAR turns odd parity into mark and even into space, and CSTOPB means one and a half stop
  // bits with CS5 but two with longer words. B0 reads as rate 0.
  const Case cases[] = {
      {B115200, CS8, {115200, {nt::STOP_BIT_1, nt::NO_PARITY, 8}, false}},
      {B9600, CS7 | PARENB, {9600, {nt::STOP_BIT_1, nt::EVEN_PARITY, 7}, false}},
      {B1200, CS8 | PARENB | PARODD | CSTOPB, {1200, {nt::STOP_BITS_2, nt::ODD_PARITY, 8}, false}},
      {B2400, CS6 | PARENB | CMSPAR | PARODD, {2400, {nt::STOP_BIT_1, nt::MARK_PARITY, 6}, false}},
      {B2400, CS8 | PARENB | CMSPAR, {2400, {nt::STOP_BIT_1, nt::SPACE_PARITY, 8}, false}},
      {B300, CS5 | CSTOPB, {300, {nt::STOP_BITS_1_5, nt::NO_PARITY, 5}, false}},
      {B0, CS8 | CRTSCTS, {0, {nt::STOP_BIT_1, nt::NO_PARITY, 8}, true}},
  };
  for (const Case& c : cases) {
    termios settings{};
    // Assigned before the speed is set, because Linux keeps speed bits in c_cflag and a later
    // assignment would wipe them.
    settings.c_cflag = c.cflag;
    ::cfsetospeed(&settings, c.speed);
    const nt::PtyLineSettings got = nt::LineSettingsOf(settings);
    EXPECT_TRUE(got == c.expected) << "cflag " << std::hex << c.cflag << " rate " << std::dec << got.baudRate << " stop "
                                   << int{got.lineControl.stopBits} << " parity " << int{got.lineControl.parity}
                                   << " bits " << int{got.lineControl.wordLength};
  }
}

}  // namespace
