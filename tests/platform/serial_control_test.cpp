// The serial device-control requests on the lower port: their effect on a pty's line, their
// checks, and how a socket endpoint takes them.
#include "platform/nt/serial_control.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <array>
#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "platform/nt/dispatcher.h"
#include "platform/nt/lower_serial_port.h"
#include "platform/nt/serial_requests.h"
#include "tests/platform/serial_peer.h"

namespace {

using Octets = std::vector<std::uint8_t>;
using testpeer::Kind;

// Encodes into a zeroed array of the exact record size, then copies it to a vector so that Send
// can take it like the other inputs. TimeoutsRecord({}) therefore encodes a default-built set of
// time-outs.
Octets TimeoutsRecord(const nt::SerialTimeouts& timeouts) {
  std::array<std::uint8_t, nt::SerialTimeouts::kSize> record{};
  nt::EncodeTimeouts(timeouts, record);
  return Octets(record.begin(), record.end());
}

Octets LineRecord(std::uint8_t stopBits, std::uint8_t parity, std::uint8_t wordLength) {
  return Octets{stopBits, parity, wordLength};
}

// The vector gets its full size before the call, because the encoder fills storage it is handed.
Octets HandFlowRecord(const nt::SerialHandFlow& flow) {
  Octets record(nt::SerialHandFlow::kSize);
  nt::EncodeHandFlow(flow, record);
  return record;
}

class SerialControlTest : public ::testing::Test {
 protected:
  // The dispatcher runs before the port opens, and the peer exists first because its Endpoint
  // names what to open. Open returns something that tests true on failure, hence ASSERT_FALSE; a
  // fatal failure here makes gtest skip the test body.
  void SetUp() override {
    dispatcher.Start();
    peer = testpeer::MakePeer(Kind::Pty);
    ASSERT_FALSE(port.Open(peer->Endpoint()));
  }

  // The size of `output` is the room the port is offered, so outputSize 15 poses as a caller with
  // a short buffer. Refilling with zeros keeps an earlier answer from being decoded as the new
  // one. The status is returned, while `information` and `reason` stay in the fixture for the test
  // to look at.
  nt::NTSTATUS Send(std::uint32_t code, const Octets& input, std::size_t outputSize = 0) {
    output.assign(outputSize, 0);
    return port.DeviceControl(code, input, output, information, &reason);
  }

  // The line as another opener of the pty sees it.
  termios Line() {
    termios tio{};
    // Terminal settings belong to the device and not to a descriptor, so a second open sees what
    // the port has set. O_NOCTTY keeps the pty from becoming the test process's controlling
    // terminal.
    const int fd = ::open(peer->Endpoint().c_str(), O_RDWR | O_NOCTTY);
    // EXPECT and not ASSERT: gtest's fatal assertions return without a value, which a function
    // returning termios cannot do.
    EXPECT_GE(fd, 0);
    EXPECT_EQ(::tcgetattr(fd, &tio), 0);
    ::close(fd);
    return tio;
  }

  // Declared before the port, which is built on it, so that it is also destroyed after the port.
  nt::Dispatcher dispatcher;
  nt::LowerSerialPort port{dispatcher};
  std::unique_ptr<testpeer::SerialPeer> peer;
  Octets output;
  std::uint32_t information = 0;
  std::string reason;
};

// The requests the driver sends as it prepares the port, in its order, each showing on the line.
TEST_F(SerialControlTest, TheDriversPreparationShowsOnTheLine) {
  ASSERT_EQ(Send(nt::IOCTL_SERIAL_SET_TIMEOUTS, TimeoutsRecord({})), nt::STATUS_SUCCESS) << reason;
  // VMIN 1 with VTIME 0 makes a read block until at least one octet is there, with no timer: the
  // termios form of having no time-outs.
  EXPECT_EQ(Line().c_cc[VMIN], 1);
  EXPECT_EQ(Line().c_cc[VTIME], 0);

  ASSERT_EQ(Send(nt::IOCTL_SERIAL_SET_LINE_CONTROL, LineRecord(nt::STOP_BIT_1, nt::NO_PARITY, 8)),
            nt::STATUS_SUCCESS)
      << reason;
  // The mask picks out data size, parity and stop bits, so CS8 alone means 8N1. The cast gives
  // both sides the same unsigned type.
  EXPECT_EQ(Line().c_cflag & (CSIZE | PARENB | CSTOPB), static_cast<tcflag_t>(CS8));

  ASSERT_EQ(Send(nt::IOCTL_SERIAL_GET_HANDFLOW, {}, nt::SerialHandFlow::kSize), nt::STATUS_SUCCESS) << reason;
  ASSERT_EQ(information, nt::SerialHandFlow::kSize);
  // The result is dereferenced unchecked; the assertion on `information` just before makes sure
  // that a whole record came back.
  nt::SerialHandFlow flow = *nt::DecodeHandFlow(output);
  EXPECT_EQ(flow.controlHandShake & nt::SERIAL_CTS_HANDSHAKE, 0u) << "the line starts without hand-flow";
  EXPECT_EQ(Line().c_cflag & CRTSCTS, 0u);

  // The record just read is edited and sent back, so fields not assigned here keep the port's own
  // values. CTS and RTS handshake are asked for together because CRTSCTS is one flag for both
  // directions; the table of refusals below has CTS without RTS turned down.
  flow.controlHandShake = nt::SERIAL_DTR_CONTROL | nt::SERIAL_CTS_HANDSHAKE;  // 0x09
  flow.flowReplace = nt::SERIAL_RTS_HANDSHAKE;                                // 0x80
  flow.xonLimit = 1024;
  flow.xoffLimit = 512;
  ASSERT_EQ(Send(nt::IOCTL_SERIAL_SET_HANDFLOW, HandFlowRecord(flow)), nt::STATUS_SUCCESS) << reason;
  EXPECT_NE(Line().c_cflag & CRTSCTS, 0u);
  EXPECT_EQ(Line().c_iflag & (IXON | IXOFF), 0u);

  ASSERT_EQ(Send(nt::IOCTL_SERIAL_SET_DTR, {}), nt::STATUS_SUCCESS) << reason;  // a pty has no DTR to raise

  // What was set is what is read back, limits included.
  ASSERT_EQ(Send(nt::IOCTL_SERIAL_GET_HANDFLOW, {}, nt::SerialHandFlow::kSize), nt::STATUS_SUCCESS);
  // termios has no place for the two limits, so 1024 and 512 can only come back if the port
  // remembers the record it accepted.
  const nt::SerialHandFlow back = *nt::DecodeHandFlow(output);
  EXPECT_EQ(back.controlHandShake, 0x09u);
  EXPECT_EQ(back.flowReplace, 0x80u);
  EXPECT_EQ(back.xonLimit, 1024u);
  EXPECT_EQ(back.xoffLimit, 512u);

  // Hand-flow off again, XON/XOFF on in both directions.
  flow.controlHandShake = nt::SERIAL_DTR_CONTROL;
  // Plain RTS control in place of the handshake must clear CRTSCTS. Auto-transmit answers to IXON
  // (our output obeys a received XOFF) and auto-receive to IXOFF (we send XOFF ourselves), so both
  // flags are expected.
  flow.flowReplace = nt::SERIAL_RTS_CONTROL | nt::SERIAL_AUTO_TRANSMIT | nt::SERIAL_AUTO_RECEIVE;
  ASSERT_EQ(Send(nt::IOCTL_SERIAL_SET_HANDFLOW, HandFlowRecord(flow)), nt::STATUS_SUCCESS) << reason;
  EXPECT_EQ(Line().c_cflag & CRTSCTS, 0u);
  EXPECT_EQ(Line().c_iflag & (IXON | IXOFF), static_cast<tcflag_t>(IXON | IXOFF));
}

// Every valid line control gets its termios flags; the pty shows the stop bits of each (Linux
// holds a pty at 8 data bits without parity, whatever is set).
TEST_F(SerialControlTest, LineControlSettingsReachTheLine) {
  // Mark and space parity are both PARENB with CMSPAR, and PARODD tells them apart: set for mark,
  // clear for space. termios has no value for 1.5 stop bits, so that case expects CSTOPB, the same
  // flag as 2 stop bits.
  const struct {
    std::uint8_t stopBits, parity, wordLength;
    tcflag_t expected;
  } cases[] = {
      {nt::STOP_BIT_1, nt::NO_PARITY, 8, CS8},
      {nt::STOP_BITS_2, nt::EVEN_PARITY, 7, CS7 | PARENB | CSTOPB},
      {nt::STOP_BIT_1, nt::ODD_PARITY, 6, CS6 | PARENB | PARODD},
      {nt::STOP_BITS_1_5, nt::MARK_PARITY, 5, CS5 | PARENB | PARODD | CMSPAR | CSTOPB},
      {nt::STOP_BIT_1, nt::SPACE_PARITY, 8, CS8 | PARENB | CMSPAR},
      {nt::STOP_BITS_2, nt::NO_PARITY, 8, CS8 | CSTOPB},
  };
  for (const auto& c : cases) {
    // The casts to int make the trace print numbers; a std::uint8_t would be streamed as a
    // character.
    SCOPED_TRACE(::testing::Message() << "stop " << int(c.stopBits) << " parity " << int(c.parity) << " data "
                                      << int(c.wordLength));
    // The whole flag set is compared on the conversion function alone, since the pty cannot show
    // it. For 7 data bits, even parity and 2 stop bits this expects CS7 | PARENB | CSTOPB, while
    // the check on the line below looks at CSTOPB only.
    EXPECT_EQ(nt::LineControlFlags({c.stopBits, c.parity, c.wordLength}), c.expected);
    ASSERT_EQ(Send(nt::IOCTL_SERIAL_SET_LINE_CONTROL, LineRecord(c.stopBits, c.parity, c.wordLength)),
              nt::STATUS_SUCCESS)
        << reason;
    EXPECT_EQ(Line().c_cflag & CSTOPB, c.expected & CSTOPB);
  }
}

// A refused request leaves the line as it was and says why.
TEST_F(SerialControlTest, MalformedAndUnsupportedRequestsAreRefused) {
  constexpr std::uint32_t kForever = std::numeric_limits<std::uint32_t>::max();
  nt::SerialHandFlow crtscts;
  crtscts.controlHandShake = nt::SERIAL_DTR_CONTROL | nt::SERIAL_CTS_HANDSHAKE;
  crtscts.flowReplace = nt::SERIAL_RTS_HANDSHAKE;
  // Builds a record from the two flag words alone; the limits keep the struct's defaults, so a
  // refusal comes from the flags under test.
  auto handFlow = [](std::uint32_t control, std::uint32_t flow) {
    nt::SerialHandFlow h;
    h.controlHandShake = control;
    h.flowReplace = flow;
    return HandFlowRecord(h);
  };
  // The expected status tells the kinds of refusal apart. A record or buffer one octet short is
  // BUFFER_TOO_SMALL; undefined or contradictory values are INVALID_PARAMETER; settings that are
  // well formed but not offered, such as a read time-out of 100 or the DSR handshake, are
  // NOT_IMPLEMENTED; an unknown control code is INVALID_DEVICE_REQUEST.
  const struct {
    const char* what;
    std::uint32_t code;
    Octets input;
    std::size_t outputSize;
    nt::NTSTATUS status;
  } cases[] = {
      {"time-outs of 19 octets", nt::IOCTL_SERIAL_SET_TIMEOUTS, Octets(19), 0, nt::STATUS_BUFFER_TOO_SMALL},
      {"line control of 2 octets", nt::IOCTL_SERIAL_SET_LINE_CONTROL, Octets{0, 0}, 0, nt::STATUS_BUFFER_TOO_SMALL},
      {"hand-flow of 15 octets", nt::IOCTL_SERIAL_SET_HANDFLOW, Octets(15), 0, nt::STATUS_BUFFER_TOO_SMALL},
      {"hand-flow read into 15 octets", nt::IOCTL_SERIAL_GET_HANDFLOW, {}, 15, nt::STATUS_BUFFER_TOO_SMALL},
      {"read that returns at once and waits forever", nt::IOCTL_SERIAL_SET_TIMEOUTS,
       TimeoutsRecord({kForever, kForever, kForever, 0, 0}), 0, nt::STATUS_INVALID_PARAMETER},
      {"read time-out", nt::IOCTL_SERIAL_SET_TIMEOUTS, TimeoutsRecord({0, 0, 100, 0, 0}), 0,
       nt::STATUS_NOT_IMPLEMENTED},
      {"4 data bits", nt::IOCTL_SERIAL_SET_LINE_CONTROL, LineRecord(nt::STOP_BIT_1, nt::NO_PARITY, 4), 0,
       nt::STATUS_INVALID_PARAMETER},
      {"9 data bits", nt::IOCTL_SERIAL_SET_LINE_CONTROL, LineRecord(nt::STOP_BIT_1, nt::NO_PARITY, 9), 0,
       nt::STATUS_INVALID_PARAMETER},
      {"parity 5", nt::IOCTL_SERIAL_SET_LINE_CONTROL, LineRecord(nt::STOP_BIT_1, 5, 8), 0,
       nt::STATUS_INVALID_PARAMETER},
      {"stop bits 3", nt::IOCTL_SERIAL_SET_LINE_CONTROL, LineRecord(3, nt::NO_PARITY, 8), 0,
       nt::STATUS_INVALID_PARAMETER},
      {"1.5 stop bits with 8 data bits", nt::IOCTL_SERIAL_SET_LINE_CONTROL,
       LineRecord(nt::STOP_BITS_1_5, nt::NO_PARITY, 8), 0, nt::STATUS_INVALID_PARAMETER},
      {"2 stop bits with 5 data bits", nt::IOCTL_SERIAL_SET_LINE_CONTROL,
       LineRecord(nt::STOP_BITS_2, nt::NO_PARITY, 5), 0, nt::STATUS_INVALID_PARAMETER},
      {"undefined hand-shake bit", nt::IOCTL_SERIAL_SET_HANDFLOW, handFlow(0x04, 0), 0, nt::STATUS_INVALID_PARAMETER},
      {"undefined flow bit", nt::IOCTL_SERIAL_SET_HANDFLOW, handFlow(0, 0x100), 0, nt::STATUS_INVALID_PARAMETER},
      {"DTR control and handshake at once", nt::IOCTL_SERIAL_SET_HANDFLOW, handFlow(nt::SERIAL_DTR_MASK, 0), 0,
       nt::STATUS_INVALID_PARAMETER},
      {"DSR handshake", nt::IOCTL_SERIAL_SET_HANDFLOW, handFlow(nt::SERIAL_DSR_HANDSHAKE, 0), 0,
       nt::STATUS_NOT_IMPLEMENTED},
      {"CTS handshake without RTS handshake", nt::IOCTL_SERIAL_SET_HANDFLOW,
       handFlow(nt::SERIAL_CTS_HANDSHAKE, nt::SERIAL_RTS_CONTROL), 0, nt::STATUS_NOT_IMPLEMENTED},
      {"RTS transmit toggle", nt::IOCTL_SERIAL_SET_HANDFLOW, handFlow(0, nt::SERIAL_RTS_MASK), 0,
       nt::STATUS_NOT_IMPLEMENTED},
      {"a control code the port does not serve", nt::SerialControlCode(1), Octets(4), 0,
       nt::STATUS_INVALID_DEVICE_REQUEST},
  };
  // The line before: hand-flow on, 8N1.
  ASSERT_EQ(Send(nt::IOCTL_SERIAL_SET_HANDFLOW, HandFlowRecord(crtscts)), nt::STATUS_SUCCESS) << reason;
  // Taken with hand-flow on, so the line differs from its starting state. A refused record such as
  // handFlow(0x04, 0) asks for no CTS handshake; had it been applied, CRTSCTS would drop out of
  // c_cflag and the comparison would show it.
  const termios before = Line();
  for (const auto& c : cases) {
    EXPECT_EQ(Send(c.code, c.input, c.outputSize), c.status) << c.what;
    EXPECT_FALSE(reason.empty()) << c.what;
    EXPECT_EQ(information, 0u) << c.what;
    const termios after = Line();
    // Whole flag words are compared, so a change to a bit that the request had nothing to do with
    // is caught too.
    EXPECT_EQ(after.c_cflag, before.c_cflag) << c.what;
    EXPECT_EQ(after.c_iflag, before.c_iflag) << c.what;
  }
  ASSERT_EQ(Send(nt::IOCTL_SERIAL_GET_HANDFLOW, {}, nt::SerialHandFlow::kSize), nt::STATUS_SUCCESS);
  // The line alone cannot show what the port remembers, so the record is read back: it must still
  // hold the handshake accepted before the loop.
  EXPECT_EQ(nt::DecodeHandFlow(output)->controlHandShake, crtscts.controlHandShake) << "a refused set kept nothing";
}

// SET_DTR carries no record and succeeds on an open pty, so the refusal here can only stem from
// the port being closed.
TEST_F(SerialControlTest, AClosedPortServesNoRequest) {
  port.Close();
  EXPECT_EQ(Send(nt::IOCTL_SERIAL_SET_DTR, {}), nt::STATUS_DEVICE_NOT_CONNECTED);
  EXPECT_FALSE(reason.empty());
}

// A socket has no line: the driver's requests are accepted and change nothing, but they are
// checked just the same.
class SerialControlOnSocketTest : public ::testing::TestWithParam<Kind> {};

// Builds its own port instead of using the pty fixture, because a listening peer must accept after
// the port has opened. The port is declared last of the three, so it is destroyed before the peer
// and the dispatcher.
TEST_P(SerialControlOnSocketTest, RequestsAreCheckedAndChangeNothing) {
  nt::Dispatcher dispatcher;
  dispatcher.Start();
  auto peer = testpeer::MakePeer(GetParam());
  nt::LowerSerialPort port(dispatcher);
  ASSERT_FALSE(port.Open(peer->Endpoint()));
  ASSERT_TRUE(peer->Connected());
  std::uint32_t information = 0;
  // `none` serves as both empty input and empty output; `handFlow` is sized beforehand because its
  // size is the room offered for the answer.
  Octets none, handFlow(nt::SerialHandFlow::kSize);
  nt::SerialHandFlow flow;
  flow.controlHandShake = 0x09;
  flow.flowReplace = 0x80;
  EXPECT_EQ(port.DeviceControl(nt::IOCTL_SERIAL_SET_TIMEOUTS, TimeoutsRecord({}), none, information),
            nt::STATUS_SUCCESS);
  EXPECT_EQ(port.DeviceControl(nt::IOCTL_SERIAL_SET_LINE_CONTROL, LineRecord(0, 0, 8), none, information),
            nt::STATUS_SUCCESS);
  EXPECT_EQ(port.DeviceControl(nt::IOCTL_SERIAL_GET_HANDFLOW, none, handFlow, information), nt::STATUS_SUCCESS);
  EXPECT_EQ(information, nt::SerialHandFlow::kSize);
  EXPECT_EQ(port.DeviceControl(nt::IOCTL_SERIAL_SET_HANDFLOW, HandFlowRecord(flow), none, information),
            nt::STATUS_SUCCESS);
  EXPECT_EQ(port.DeviceControl(nt::IOCTL_SERIAL_SET_DTR, none, none, information), nt::STATUS_SUCCESS);
  // The two bad records, one of 2 octets and one asking for 9 data bits, get the same statuses as
  // on a pty.
  EXPECT_EQ(port.DeviceControl(nt::IOCTL_SERIAL_SET_LINE_CONTROL, Octets{0, 0}, none, information),
            nt::STATUS_BUFFER_TOO_SMALL);
  EXPECT_EQ(port.DeviceControl(nt::IOCTL_SERIAL_SET_LINE_CONTROL, LineRecord(0, 0, 9), none, information),
            nt::STATUS_INVALID_PARAMETER);
  // The stream is untouched: octets still pass both ways.
  const Octets out{0x01, 0x03, 0x0C, 0x00};
  bool written = false;
  // The completion may run after the peer already has the octets, so `written` is looked at only
  // after Close. Until then `out` and `written` must stay alive, since the port holds a pointer to
  // one and the callback a reference to the other.
  ASSERT_TRUE(port.Write(out.data(), out.size(), [&](const std::error_code& e, std::size_t) { written = !e; }));
  EXPECT_EQ(peer->Read(out.size()), out);
  port.Close();
  EXPECT_TRUE(written);
}

// The generator turns the parameter into the test name's suffix, so a failure reads .../UnixSocket
// or .../Tcp and not .../0 or .../1.
INSTANTIATE_TEST_SUITE_P(Sockets, SerialControlOnSocketTest, ::testing::Values(Kind::UnixSocket, Kind::Tcp),
                         [](const auto& info) { return std::string(testpeer::KindName(info.param)); });

}  // namespace
