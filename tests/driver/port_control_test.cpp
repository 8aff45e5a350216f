// The serial device-control requests of a port: buffer lengths and refused codes, line settings
// and baud rate turned into port negotiation, DTR and RTS into modem status commands, purge, and
// the wait mask.
#include <gtest/gtest.h>

#include <map>
#include <ostream>
#include <string>

#include "driver/host/stack_event_report.h"
#include "driver/ports/serial_device.h"
#include "tests/driver/port_fixture.h"

namespace driver_test {
namespace {


// Drives a serial port device with control and file-information requests and checks the status,
// the output and the calls the fake stack recorded. A test first picks its port: ConnectedClient()
// gives one with a live connection, so changed settings can go to a peer, while OpenServerPort()
// gives an open port with no peer. Control() dispatches on the test's own thread, so it suits
// requests that do not block there. ControlAcknowledged() dispatches on a second thread, waits for
// the named stack call and then acknowledges it. Callbacks into the port run through Inside(), as
// the stack would make them.
struct LineControl {
  std::uint8_t stopBits;
  std::uint8_t parity;
  std::uint8_t wordLength;
  bool operator==(const LineControl&) const = default;
};

// GoogleTest finds this by argument-dependent lookup, for failed comparisons and for PrintToString
// in the traces. The casts to int matter: a std::uint8_t streams as a character, so 7 data bits
// would print as a control code.
void PrintTo(const LineControl& line, std::ostream* out) {
  *out << "stop " << int(line.stopBits) << " parity " << int(line.parity) << " bits " << int(line.wordLength);
}

class PortControlTest : public PortTest {
 protected:
  // Reads the setting back through the port's own request. The three output octets are stop bits,
  // parity and word length, in that order, which is also the member order of LineControl.
  LineControl GetLine(driver::BTCOMDev& port) {
    auto get = Control(port, nt::IOCTL_SERIAL_GET_LINE_CONTROL, {}, 3);
    EXPECT_EQ(get->Status(), nt::STATUS_SUCCESS);
    EXPECT_EQ(get->Information(), 3u);
    return {get->io.systemBuffer[0], get->io.systemBuffer[1], get->io.systemBuffer[2]};
  }
  std::uint32_t GetU32(driver::BTCOMDev& port, std::uint32_t code) {
    auto get = Control(port, code, {}, 4);
    EXPECT_EQ(get->Status(), nt::STATUS_SUCCESS);
    return get->U32At(0);
  }
  // OpenClient plays the peer's part: it waits for "CreateCon 6", reports the connection and then
  // the modem status 0x8C. The values must be passed here because MakePort writes them to the port
  // key before it creates the device.
  driver::BTCOMDev& ConnectedClient(const std::map<std::string, Bytes>& values = {}) {
    driver::BTCOMDev& port = MakePort(true, values);
    OpenClient(port);
    return port;
  }
  // MakePort(false) stores an empty peer address. The open then completes within Send, with no
  // connection played, so the port is open but has nobody to negotiate with.
  driver::BTCOMDev& OpenServerPort() {
    driver::BTCOMDev& port = MakePort(false);
    OpenServer(port);
    return port;
  }
};

TEST_F(PortControlTest, FreshPortReportsSevenDataBitsEvenParityOneStopBit) {
  driver::BTCOMDev& port = OpenServerPort();
  EXPECT_EQ(GetLine(port), (LineControl{nt::STOP_BIT_1, nt::EVEN_PARITY, 7}));
}

struct LineCase {
  LineControl set;
  bool accepted;
};

// Each line setting is either taken and read back as set, or refused with nothing changed.
TEST_F(PortControlTest, LineControlAcceptsOnlyWhatTheLinkCanCarry) {
  driver::BTCOMDev& port = OpenServerPort();
  // The rows pair limits with combinations. One and a half stop bits pass with 5 data bits but not
  // with 6 or 8; word lengths 4 and 9 lie just outside the accepted range; the parity one above
  // SPACE_PARITY and the stop code 3 are unknown values.
  const LineCase cases[] = {
      {{nt::STOP_BITS_1_5, nt::NO_PARITY, 5}, true},
      {{nt::STOP_BITS_1_5, nt::NO_PARITY, 8}, false},
      {{nt::STOP_BITS_2, nt::ODD_PARITY, 8}, true},
      {{nt::STOP_BITS_1_5, nt::NO_PARITY, 6}, false},
      {{nt::STOP_BIT_1, nt::SPACE_PARITY, 6}, true},
      {{nt::STOP_BIT_1, nt::SPACE_PARITY + 1, 8}, false},
      {{nt::STOP_BIT_1, nt::NO_PARITY, 4}, false},
      {{nt::STOP_BIT_1, nt::NO_PARITY, 9}, false},
      {{3, nt::NO_PARITY, 8}, false},
      {{nt::STOP_BIT_1, nt::MARK_PARITY, 8}, true},
  };
  // Holds what the port should report at this point, starting from its own default. A refused row
  // leaves it alone: after 1.5 stop bits with 8 data bits is refused, the port must still read
  // back the 1.5, no parity, 5 taken by the row before.
  LineControl current = GetLine(port);
  for (const LineCase& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.set));
    auto set = Control(port, nt::IOCTL_SERIAL_SET_LINE_CONTROL, LineControlBytes(c.set.stopBits, c.set.parity, c.set.wordLength));
    EXPECT_EQ(set->Status(), c.accepted ? nt::STATUS_SUCCESS : nt::STATUS_INVALID_PARAMETER);
    if (c.accepted) current = c.set;
    EXPECT_EQ(GetLine(port), current);
  }
}

TEST_F(PortControlTest, BaudRatesOfTheLinkAreNegotiatedOthersOnlyReported) {
  driver::BTCOMDev& port = ConnectedClient();
  // 128000 has no code of its own in the negotiation: the peer is offered code 7, the one for
  // 115200, while the application reads back the 128000 it set. The two values are kept apart.
  ControlAcknowledged(port, nt::IOCTL_SERIAL_SET_BAUD_RATE, U32Bytes(128000), "SetPortNegotiation 6");
  ASSERT_EQ(stack.Negotiations().size(), 1u);
  EXPECT_EQ(stack.Negotiations()[0].baudRate, 7) << "the code of 115200";
  EXPECT_NE(stack.Negotiations()[0].parameterMask & 0x0001, 0) << "baud rate marked";
  EXPECT_EQ(GetU32(port, nt::IOCTL_SERIAL_GET_BAUD_RATE), 128000u);

  // Plain Control() is enough here because 14400 causes no negotiation and so no wait. The count
  // of negotiations stays at 1, yet the rate reads back as set.
  EXPECT_EQ(Control(port, nt::IOCTL_SERIAL_SET_BAUD_RATE, U32Bytes(14400))->Status(), nt::STATUS_SUCCESS);
  EXPECT_EQ(stack.Negotiations().size(), 1u);
  EXPECT_EQ(GetU32(port, nt::IOCTL_SERIAL_GET_BAUD_RATE), 14400u);

  // Once acknowledged, the marks are spent: the next negotiation carries only what changed.
  ControlAcknowledged(port, nt::IOCTL_SERIAL_SET_LINE_CONTROL, LineControlBytes(nt::STOP_BIT_1, nt::NO_PARITY, 8),
                      "SetPortNegotiation 6");
  ASSERT_EQ(stack.Negotiations().size(), 2u);
  // 0x001E leaves bit 0x0001, the baud rate mark, clear. So the acknowledged 128000 is not offered
  // again, and the 14400 that was merely recorded left no mark either. The data format 0x03 stands
  // for 8 data bits, one stop bit and no parity.
  EXPECT_EQ(stack.Negotiations()[1].parameterMask, 0x001E);
  EXPECT_EQ(stack.Negotiations()[1].dataFormat, 0x03);
  EXPECT_EQ(stack.Negotiations()[1].baudRate, 7) << "the last rate the link can carry stays";
}

// The port devices as the driver host finds them.
class PortList : public driver::PortDirectory {
 public:
  // Holds plain pointers; the fixture's list of ports owns the devices.
  explicit PortList(std::vector<driver::HostPort*> ports) : ports_(std::move(ports)) {}
  std::vector<driver::HostPort*> Ports() override { return ports_; }
  bool Started() const override { return true; }

 private:
  std::vector<driver::HostPort*> ports_;
};

// A peer that never answers the line settings: RFCOMM ends the command as unanswered when its
// response time is over and keeps the link. The device control still succeeds, as on a serial
// port whose settings the far end cannot take: the port keeps them as set, the verbose account
// tells of it, and the next device control goes out and waits for its own answer.
TEST_F(PortControlTest, LineSettingsThePeerNeverAnswersAreKeptAndReported) {
  driver::BTCOMDev& port = ConnectedClient();
  PortList list({&port});
  host->SetPortDirectory(&list);
  std::vector<std::string> lines;
  // The callback is installed inside the stack, where the report is made, and it writes to a local
  // vector by reference. It must therefore be removed before this test returns.
  Inside([&] { host->Events().SetLine([&](const std::string& line) { lines.push_back(line); }); });
  auto set = MakeControl(nt::IOCTL_SERIAL_SET_BAUD_RATE, U32Bytes(57600));
  {
    // The request waits in its caller's thread for the peer's answer, so it needs a thread of its
    // own. The jthread joins at the closing brace, which is why the request can be expected to be
    // done right after it.
    std::jthread thread = SendOnThread(port, *set);
    ASSERT_TRUE(stack.WaitForCall("SetPortNegotiation 6"));
    EXPECT_FALSE(set->Done()) << "completed before RFCOMM's word";
    TStackHost& stackHost = *host;
    // The word goes to the host through its TStackHost interface with the port's identity, not
    // straight to the port as in ControlAcknowledged(). This covers the host's routing and its
    // report as well as the port's wait.
    Inside([&] { stackHost.HsRFCOMMCommandAcknowledged(kIdentity, kRfCommandKindRPN | kRfCommandUnanswered); });
  }
  ASSERT_TRUE(set->Done());
  EXPECT_EQ(set->Status(), nt::STATUS_SUCCESS);
  EXPECT_EQ(GetU32(port, nt::IOCTL_SERIAL_GET_BAUD_RATE), 57600u);
  EXPECT_EQ(Inside([&] { return lines; }),
            std::vector<std::string>{
                "COM6: the device did not answer the line settings sent; the connection stays and the port keeps "
                "its settings"});
  // Checks that the unanswered command left nothing behind. ControlAcknowledged() also expects the
  // new request to be still pending once the stack call is made, so a leftover completion from the
  // baud rate request would show here. 0x88 is the starting 0x8C with the DTR bit 0x04 cleared.
  EXPECT_EQ(ControlAcknowledged(port, nt::IOCTL_SERIAL_CLR_DTR, {}, "SetModemStatus 6 0x88 0")->Status(),
            nt::STATUS_SUCCESS);
  // The callback and the directory both refer to locals of this test, while the host lives on
  // until TearDown. Both are detached before those locals go.
  Inside([&] { host->Events().SetLine({}); });
  host->SetPortDirectory(nullptr);
}

// Line settings that go to no peer complete at once, without waiting for an answer that will not
// come, and read back as set: settings the peer has agreed to already on this link (the stack is
// asked and sends nothing), and a port whose key says DontSendRPN (the stack is not asked).
struct UnsentSettingsCase {
  const char* name;
  std::map<std::string, Bytes> values;  // the port key's values
  bool stackAsked;                      // and it answers that it sends nothing
};

void PrintTo(const UnsentSettingsCase& c, std::ostream* out) { *out << c.name; }

class PortUnsentSettingsTest : public PortControlTest, public ::testing::WithParamInterface<UnsentSettingsCase> {};

TEST_P(PortUnsentSettingsTest, CompleteAtOnce) {
  driver::BTCOMDev& port = ConnectedClient(GetParam().values);
  // Changed after the connection is up and through Script, since the device may now call the fake
  // from other threads. A false answer from SetPortNegotiation tells the port that nothing was
  // sent.
  if (GetParam().stackAsked) stack.Script([&] { stack.setPortNegotiationAccepts = false; });
  auto set = MakeControl(nt::IOCTL_SERIAL_SET_LINE_CONTROL, LineControlBytes(nt::STOP_BIT_1, nt::NO_PARITY, 8));
  {
    std::jthread thread = SendOnThread(port, *set);
    const bool done = set->WaitDone();
    // Needed for a failing run: if the port does wait, the acknowledgement releases it so that the
    // thread can be joined at the closing brace. The outcome was saved in done beforehand, so the
    // release does not hide the failure.
    if (!done) Inside([&] { port.BtRFCOMMCommandAcknowledged(); });
    EXPECT_TRUE(done) << "waited for an acknowledgement";
  }
  EXPECT_EQ(set->Status(), nt::STATUS_SUCCESS);
  // Checks both directions: the negotiation must have been offered to the stack in the first case
  // and must be absent from its calls with DontSendRPN.
  EXPECT_EQ(stack.Called("SetPortNegotiation 6"), GetParam().stackAsked);
  EXPECT_EQ(GetLine(port), (LineControl{nt::STOP_BIT_1, nt::NO_PARITY, 8}));
}

INSTANTIATE_TEST_SUITE_P(Settings, PortUnsentSettingsTest,
                         ::testing::Values(UnsentSettingsCase{"TheStackNeedNotSend", {}, true},
                                           UnsentSettingsCase{"DontSendRpn", {{"DontSendRPN", {1}}}, false}),
                         [](const auto& info) { return std::string(info.param.name); });

// Of RFCOMM's words on a port's commands, the verbose account tells only of line settings and line
// status the peer left unanswered.
TEST(PortCommandReport, TellsOnlyOfUnansweredSettingsAndLineStatus) {
  struct Case {
    u8 command;
    const char* line;  // null: nothing told
  };
  const Case cases[] = {
      {kRfCommandKindRPN | kRfCommandUnanswered,
       "COM6: the device did not answer the line settings sent; the connection stays and the port keeps its settings"},
      {kRfCommandKindRLS | kRfCommandUnanswered,
       "COM6: the device did not answer the line status sent; the connection stays and the port keeps its settings"},
      {kRfCommandKindRPN, nullptr},
      {kRfCommandKindRLS, nullptr},
      {0xE0, nullptr},  // modem status, answered
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(int{c.command});
    // A new report and a new list for each row keep an earlier row's line from counting for a
    // later one. The report is used directly, without host or port; the 6 passed to it is what
    // appears as COM6 in the text.
    driver::StackEventReport report;
    std::vector<std::string> lines;
    report.SetLine([&](const std::string& line) { lines.push_back(line); });
    report.PortCommandAcknowledged(6, c.command);
    // Comparing whole lists also catches a line told twice, which a search for the text would
    // miss.
    EXPECT_EQ(lines, c.line != nullptr ? std::vector<std::string>{c.line} : std::vector<std::string>{});
  }
}

// Each change of DTR or RTS goes to the peer as a modem status command, and the request waits
// for its acknowledgement.
TEST_F(PortControlTest, DtrAndRtsBecomeModemStatusCommands) {
  driver::BTCOMDev& port = ConnectedClient();
  struct Step {
    std::uint32_t code;
    const char* command;
    std::uint32_t dtrRts;
  };
  // The steps build on each other from a connected port with both signals on, so their order
  // matters. In the command, 0x04 follows DTR and 0x08 follows RTS: 0x8C becomes 0x88, 0x80, 0x84
  // and 0x8C again. In the value read back DTR is 0x1 and RTS is 0x2, giving 2, 0, 1 and 3.
  const Step steps[] = {
      {nt::IOCTL_SERIAL_CLR_DTR, "SetModemStatus 6 0x88 0", 0x2},
      {nt::IOCTL_SERIAL_CLR_RTS, "SetModemStatus 6 0x80 0", 0x0},
      {nt::IOCTL_SERIAL_SET_DTR, "SetModemStatus 6 0x84 0", 0x1},
      {nt::IOCTL_SERIAL_SET_RTS, "SetModemStatus 6 0x8C 0", 0x3},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.command);
    EXPECT_EQ(ControlAcknowledged(port, step.code, {}, step.command)->Status(), nt::STATUS_SUCCESS);
    EXPECT_EQ(GetU32(port, nt::IOCTL_SERIAL_GET_DTRRTS), step.dtrRts);
  }
}

TEST_F(PortControlTest, DtrChangeOnAPortNotConnectedIsOnlyRecorded) {
  driver::BTCOMDev& port = OpenServerPort();
  // Completes on the test's own thread, since without a peer there is no acknowledgement to wait
  // for. The new state must still read back: 0x2 is RTS alone.
  EXPECT_EQ(Control(port, nt::IOCTL_SERIAL_CLR_DTR)->Status(), nt::STATUS_SUCCESS);
  EXPECT_EQ(GetU32(port, nt::IOCTL_SERIAL_GET_DTRRTS), 0x2u);
  EXPECT_EQ(stack.Count("SetModemStatus 6 0x88 0"), 0u);
}

TEST_F(PortControlTest, PurgeRefusesUnknownFlagsAndEmptiesWhatTheStackHolds) {
  driver::BTCOMDev& port = OpenServerPort();
  Deliver(port, {1, 2, 3});
  // 16 is the first bit above the four purge flags, which are 1, 2, 4 and 8. The refusal must come
  // before anything is emptied, so the three octets are still waiting afterwards.
  EXPECT_EQ(Control(port, nt::IOCTL_SERIAL_PURGE, U32Bytes(16))->Status(), nt::STATUS_INVALID_PARAMETER);
  EXPECT_EQ(stack.Waiting(kIdentity), 3u);
  EXPECT_EQ(Control(port, nt::IOCTL_SERIAL_PURGE, U32Bytes(driver::SERIAL_PURGE_RXCLEAR))->Status(), nt::STATUS_SUCCESS);
  EXPECT_TRUE(stack.Called("FlushReceived 6"));
  EXPECT_EQ(stack.Waiting(kIdentity), 0u);
}

TEST_F(PortControlTest, PurgeEndsTheRequestsInProgressAndRemovesTheWaitingOnes) {
  driver::BTCOMDev& port = ConnectedClient();
  auto read = MakeRead(10);
  Send(port, *read);
  // Makes the stack take 4 of the 10 octets, so the first write stays in progress waiting for a
  // completion that this test does not send. The second write then waits behind it. This must be
  // set before the writes are sent.
  stack.Script([&] { stack.writeTakesAtMost = 4; });
  auto current = MakeWrite(Bytes(10, 'w'));
  auto queued = MakeWrite(Bytes(10, 'q'));
  Send(port, *current);
  Send(port, *queued);
  ASSERT_FALSE(read->Done());

  // Ending a read this way is not an error to its caller: it completes with success and the count
  // read so far, here 0.
  Control(port, nt::IOCTL_SERIAL_PURGE, U32Bytes(driver::SERIAL_PURGE_RXABORT));
  ASSERT_TRUE(read->Done());
  EXPECT_EQ(read->Status(), nt::STATUS_SUCCESS);
  EXPECT_EQ(read->Information(), 0u);

  // The two writes end differently. The one in progress reports success with the 4 octets the
  // stack had already taken; the one that had not started is cancelled, and none of its octets
  // reach the stack, as the final comparison with four 'w' shows.
  Control(port, nt::IOCTL_SERIAL_PURGE, U32Bytes(driver::SERIAL_PURGE_TXABORT | driver::SERIAL_PURGE_TXCLEAR));
  ASSERT_TRUE(current->Done());
  EXPECT_EQ(current->Status(), nt::STATUS_SUCCESS);
  EXPECT_EQ(current->Information(), 4u);
  ASSERT_TRUE(queued->Done());
  EXPECT_EQ(queued->Status(), nt::STATUS_CANCELLED);
  EXPECT_EQ(stack.Written(), Bytes(4, 'w'));
}

// Input and output are buffer lengths in octets, not contents; the status is the one expected for
// that code with those lengths.
struct LengthCase {
  std::uint32_t code;
  std::uint32_t input;
  std::uint32_t output;
  nt::NTSTATUS status;
};

// Requests with too little room or input fail and change nothing; codes a COM port does not
// serve (the control port's own among them) are refused.
TEST_F(PortControlTest, ShortBuffersAndUnservedCodesAreRefused) {
  driver::BTCOMDev& port = OpenServerPort();
  constexpr nt::NTSTATUS kSmall = nt::STATUS_BUFFER_TOO_SMALL;
  constexpr nt::NTSTATUS kInvalid = nt::STATUS_INVALID_PARAMETER;
  // Rows expecting kSmall are one octet short of what the request needs, such as 19 of 20 for the
  // timeouts. GET_LINE_CONTROL is the exception to that status: 2 of 3 octets gives kInvalid. The
  // rows with 64 octets each way have ample room, so their refusal is due to the code and not the
  // length.
  const LengthCase cases[] = {
      {nt::IOCTL_SERIAL_SET_BAUD_RATE, 3, 0, kSmall},     {nt::IOCTL_SERIAL_SET_QUEUE_SIZE, 7, 0, kSmall},
      {nt::IOCTL_SERIAL_SET_LINE_CONTROL, 2, 0, kSmall},  {nt::IOCTL_SERIAL_SET_TIMEOUTS, 19, 0, kSmall},
      {nt::IOCTL_SERIAL_GET_TIMEOUTS, 0, 19, kSmall},    {nt::IOCTL_SERIAL_GET_WAIT_MASK, 0, 3, kSmall},
      {nt::IOCTL_SERIAL_SET_WAIT_MASK, 3, 0, kSmall},     {nt::IOCTL_SERIAL_WAIT_ON_MASK, 0, 3, kSmall},
      {nt::IOCTL_SERIAL_PURGE, 3, 0, kSmall},           {nt::IOCTL_SERIAL_GET_BAUD_RATE, 0, 3, kSmall},
      {nt::IOCTL_SERIAL_GET_LINE_CONTROL, 0, 2, kInvalid}, {nt::IOCTL_SERIAL_GET_CHARS, 0, 5, kSmall},
      {nt::IOCTL_SERIAL_SET_CHARS, 5, 0, kSmall},        {nt::IOCTL_SERIAL_GET_HANDFLOW, 0, 15, kSmall},
      {nt::IOCTL_SERIAL_SET_HANDFLOW, 15, 0, kSmall},    {nt::IOCTL_SERIAL_GET_MODEMSTATUS, 0, 3, kSmall},
      {nt::IOCTL_SERIAL_GET_COMMSTATUS, 0, 19, kSmall},  {nt::IOCTL_SERIAL_GET_PROPERTIES, 0, 63, kSmall},
      {nt::IOCTL_SERIAL_GET_DTRRTS, 0, 3, kSmall},       {nt::IOCTL_SERIAL_CONFIG_SIZE, 0, 3, kSmall},
      {nt::IOCTL_SERIAL_GET_STATS, 0, 23, kSmall},       {nt::IOCTL_SERIAL_IMMEDIATE_CHAR, 1, 0, kInvalid},
      {nt::IOCTL_SERIAL_LSRMST_INSERT, 1, 0, kInvalid},  {nt::IOCTL_SERIAL_GET_COMMCONFIG, 0, 64, kInvalid},
      {nt::IOCTL_SERIAL_SET_COMMCONFIG, 64, 0, kInvalid}, {nt::SerialControlCode(0x3F), 4, 4, kInvalid},
      {0x222000, 64, 64, kInvalid},           {0x222004, 64, 64, kInvalid},
      {0x222010, 64, 64, kInvalid},           {0x2220FC, 64, 64, kInvalid},
  };
  for (const LengthCase& c : cases) {
    SCOPED_TRACE(::testing::Message() << std::hex << "code 0x" << c.code);
    // Input of ones: a request that wrongly went ahead would change something visible.
    auto request = Control(port, c.code, Bytes(c.input, 0xFF), c.output);
    ASSERT_TRUE(request->Done());
    EXPECT_EQ(request->Status(), c.status);
    EXPECT_EQ(request->Information(), 0u);
  }
  // Read once after the whole table, so a change made by one of the refused requests and left in
  // place shows up here. The expected values are the defaults of a newly opened port.
  EXPECT_EQ(GetU32(port, nt::IOCTL_SERIAL_GET_BAUD_RATE), 115200u);
  EXPECT_EQ(GetU32(port, nt::IOCTL_SERIAL_GET_WAIT_MASK), 0u);
  EXPECT_EQ(GetLine(port), (LineControl{nt::STOP_BIT_1, nt::EVEN_PARITY, 7}));
}

// The other side of the limits in the table above: each getter refused there with one octet less,
// such as 63 for the properties, succeeds here with 64 and reports exactly that length.
TEST_F(PortControlTest, GettersSucceedWithExactlyTheirLength) {
  driver::BTCOMDev& port = OpenServerPort();
  const std::pair<std::uint32_t, std::uint32_t> cases[] = {
      {nt::IOCTL_SERIAL_GET_TIMEOUTS, 20}, {nt::IOCTL_SERIAL_GET_WAIT_MASK, 4},    {nt::IOCTL_SERIAL_GET_BAUD_RATE, 4},     {nt::IOCTL_SERIAL_GET_LINE_CONTROL, 3},
      {nt::IOCTL_SERIAL_GET_CHARS, 6},     {nt::IOCTL_SERIAL_GET_HANDFLOW, 16},   {nt::IOCTL_SERIAL_GET_MODEMSTATUS, 4},  {nt::IOCTL_SERIAL_GET_COMMSTATUS, 20},
      {nt::IOCTL_SERIAL_GET_PROPERTIES, 64}, {nt::IOCTL_SERIAL_GET_DTRRTS, 4},    {nt::IOCTL_SERIAL_CONFIG_SIZE, 4},      {nt::IOCTL_SERIAL_GET_STATS, 24},
  };
  for (const auto& [code, length] : cases) {
    SCOPED_TRACE(::testing::Message() << std::hex << "code 0x" << code);
    auto request = Control(port, code, {}, length);
    EXPECT_EQ(request->Status(), nt::STATUS_SUCCESS);
    EXPECT_EQ(request->Information(), length);
  }
}

// The peer asking for the port settings hears all of them; what is marked for the next
// negotiation stays as it was.
TEST_F(PortControlTest, PeerAskingForTheSettingsHearsAllOfThem) {
  driver::BTCOMDev& port = ConnectedClient();
  ControlAcknowledged(port, nt::IOCTL_SERIAL_SET_LINE_CONTROL, LineControlBytes(nt::STOP_BIT_1, nt::NO_PARITY, 8),
                      "SetPortNegotiation 6");
  // Recorded without a negotiation, so it must not show in the rate the peer is told below: that
  // remains code 3, for 9600.
  Control(port, nt::IOCTL_SERIAL_SET_BAUD_RATE, U32Bytes(14400));
  TRPS asked{};
  Inside([&] { port.GetRPS(&asked); });
  EXPECT_EQ(asked.parameterMask, 0x3F7F);
  EXPECT_EQ(asked.dataFormat, 0x03);
  EXPECT_EQ(asked.baudRate, 3) << "9600 until a rate the link carries is set";

  ControlAcknowledged(port, nt::IOCTL_SERIAL_SET_BAUD_RATE, U32Bytes(57600), "SetPortNegotiation 6");
  // Answering the peer with the full mask 0x3F7F must not mark those settings for sending. Just
  // the new baud rate is marked; the line settings were spent by the acknowledgement at the start.
  EXPECT_EQ(stack.Negotiations().back().parameterMask, 0x0001);
}

TEST_F(PortControlTest, LineStatusFromThePeerCountsErrors) {
  driver::BTCOMDev& port = ConnectedClient();
  // Bit 0x01 says that an error is present, and 0x02, 0x04 and 0x08 name overrun, parity and
  // framing. Each kind arrives once alone and once in 0x0F, which makes 2. The last value, 0x0E,
  // names all three without bit 0x01 and must not count; otherwise the totals would be 3.
  for (u8 lineStatus : {0x03, 0x05, 0x09, 0x0F, 0x0E}) Inside([&] { port.SetRLS(lineStatus); });
  auto stats = Control(port, nt::IOCTL_SERIAL_GET_STATS, {}, 24);
  EXPECT_EQ(stats->U32At(8), 2u) << "framing";
  EXPECT_EQ(stats->U32At(12), 2u) << "overrun";
  EXPECT_EQ(stats->U32At(20), 2u) << "parity";
  EXPECT_EQ(Control(port, nt::IOCTL_SERIAL_CLEAR_STATS)->Status(), nt::STATUS_SUCCESS);
  EXPECT_EQ(Control(port, nt::IOCTL_SERIAL_GET_STATS, {}, 24)->U32At(8), 0u);
}

// The last member is the expected octet count in the completed request: the length of the answer
// for a successful query, and 0 for a set or a refusal.
struct InformationCase {
  nt::MajorFunction major;
  std::uint32_t informationClass;
  std::uint32_t length;
  nt::NTSTATUS status;
  std::size_t information;
};

// Applications ask a port for file information: the standard and position classes are answered
// with zeros, end-of-file and allocation size may be set, the rest is refused.
TEST_F(PortControlTest, FileInformationRequests) {
  driver::BTCOMDev& port = OpenServerPort();
  const InformationCase cases[] = {
      {nt::IRP_MJ_QUERY_INFORMATION, 5, 24, nt::STATUS_SUCCESS, 24},   // standard
      {nt::IRP_MJ_QUERY_INFORMATION, 14, 8, nt::STATUS_SUCCESS, 8},    // position
      {nt::IRP_MJ_QUERY_INFORMATION, 4, 40, nt::STATUS_INVALID_PARAMETER, 0},
      {nt::IRP_MJ_SET_INFORMATION, 20, 8, nt::STATUS_SUCCESS, 0},      // end of file
      {nt::IRP_MJ_SET_INFORMATION, 19, 8, nt::STATUS_SUCCESS, 0},      // allocation
      {nt::IRP_MJ_SET_INFORMATION, 14, 8, nt::STATUS_INVALID_PARAMETER, 0},
  };
  for (const InformationCase& c : cases) {
    SCOPED_TRACE(::testing::Message() << "major " << int(c.major) << " class " << c.informationClass);
    auto request = Make(c.major);
    request->io.informationClass = c.informationClass;
    request->io.length = c.length;
    // Filled with 0xEE so that the zeros checked below must have been written by the port and
    // cannot be left from the buffer's setup.
    request->io.systemBuffer.assign(c.length, 0xEE);
    Send(port, *request);
    EXPECT_EQ(request->Status(), c.status);
    EXPECT_EQ(request->Information(), c.information);
    if (c.major == nt::IRP_MJ_QUERY_INFORMATION && c.information != 0) {
      EXPECT_EQ(Bytes(request->io.systemBuffer.begin(), request->io.systemBuffer.begin() + c.information),
                Bytes(c.information, 0));
    }
  }
}

class PortWaitMaskTest : public PortControlTest {
 protected:
  void SetUp() override {
    PortControlTest::SetUp();
    // A failed ASSERT in the base SetUp returns from that function alone. Without this check the
    // port would be made with a host that may not exist.
    if (HasFatalFailure()) return;
    port = &OpenServerPort();
  }
  // Returns whether the port holds the wait or ends it at once, so the caller checks Done(). The 4
  // octets of output receive the events that ended it.
  std::unique_ptr<PortRequest> Wait() {
    auto wait = MakeControl(nt::IOCTL_SERIAL_WAIT_ON_MASK, {}, 4);
    Send(*port, *wait);
    return wait;
  }
  nt::NTSTATUS SetMask(std::uint32_t mask) { return Control(*port, nt::IOCTL_SERIAL_SET_WAIT_MASK, U32Bytes(mask))->Status(); }

  driver::BTCOMDev* port = nullptr;
};

TEST_F(PortWaitMaskTest, MaskWithUnsupportedEventsIsRefused) {
  // A single unsupported bit refuses the whole mask. 0x05FF, for instance, contains the 0x0040
  // refused on its own in the first row, and the port does not take the remaining bits: the mask
  // still reads 0 after the loop.
  for (std::uint32_t mask : {0x0040u, 0x0200u, 0x0800u, 0x05FFu, 0x80000000u}) {
    SCOPED_TRACE(mask);
    EXPECT_EQ(SetMask(mask), nt::STATUS_INVALID_PARAMETER);
  }
  EXPECT_EQ(GetU32(*port, nt::IOCTL_SERIAL_GET_WAIT_MASK), 0u);
  EXPECT_EQ(SetMask(driver::kSupportedEvents), nt::STATUS_SUCCESS);
  EXPECT_EQ(GetU32(*port, nt::IOCTL_SERIAL_GET_WAIT_MASK), driver::kSupportedEvents);
}

TEST_F(PortWaitMaskTest, WaitWithoutAMaskIsRefused) {
  // A new port has the mask 0, so no event could end this wait. It is refused at once and not
  // held.
  auto wait = Wait();
  ASSERT_TRUE(wait->Done());
  EXPECT_EQ(wait->Status(), nt::STATUS_INVALID_PARAMETER);
}

TEST_F(PortWaitMaskTest, OneWaitIsHeldAndANewMaskEndsIt) {
  ASSERT_EQ(SetMask(driver::EV_RXCHAR), nt::STATUS_SUCCESS);
  auto held = Wait();
  ASSERT_FALSE(held->Done());
  // The port holds one wait at a time. The newcomer is the one refused, and the first wait must
  // stay pending.
  auto second = Wait();
  ASSERT_TRUE(second->Done());
  EXPECT_EQ(second->Status(), nt::STATUS_INVALID_PARAMETER);
  ASSERT_FALSE(held->Done());

  // Replacing the mask ends the held wait with success and an event value of 0, which tells the
  // caller that none of the events it asked for occurred.
  ASSERT_EQ(SetMask(driver::EV_CTS), nt::STATUS_SUCCESS);
  ASSERT_TRUE(held->Done());
  EXPECT_EQ(held->Status(), nt::STATUS_SUCCESS);
  EXPECT_EQ(held->Information(), 4u);
  EXPECT_EQ(held->U32At(0), 0u);
}

TEST_F(PortWaitMaskTest, HeldWaitCanBeCancelled) {
  ASSERT_EQ(SetMask(driver::EV_RXCHAR), nt::STATUS_SUCCESS);
  auto held = Wait();
  ASSERT_FALSE(held->Done());
  held->io.Cancel();
  // Lets the dispatcher finish what the cancellation may have queued before the result is checked.
  Settle();
  ASSERT_TRUE(held->Done());
  EXPECT_EQ(held->Status(), nt::STATUS_CANCELLED);
  // The port holds the next wait again.
  EXPECT_FALSE(Wait()->Done());
}

TEST_F(PortWaitMaskTest, EventsInTheMaskEndAWaitHeldOrToCome) {
  ASSERT_EQ(SetMask(driver::EV_RXCHAR | driver::EV_DSR), nt::STATUS_SUCCESS);
  auto held = Wait();
  Deliver(*port, {'a'});
  ASSERT_TRUE(held->Done());
  EXPECT_EQ(held->U32At(0), driver::EV_RXCHAR);

  // Seen with no wait held: kept for the next wait, which ends at once.
  Inside([&] { port->ModemStatusChanged(0x04); });
  auto next = Wait();
  ASSERT_TRUE(next->Done());
  // EV_RXCHAR is absent although it is in the mask: the first wait already reported it, and a
  // reported event is not given again.
  EXPECT_EQ(next->U32At(0), driver::EV_DSR);
}

}  // namespace
}  // namespace driver_test
