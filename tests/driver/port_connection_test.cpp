// A serial port's connection: open and close of client and server ports, the states the monitor
// is told, the waits that end when the link goes or the handle is cleaned up, and the clean-up
// of a handle's requests.
#include <gtest/gtest.h>

#include "driver/ports/serial_device.h"
#include "tests/driver/port_fixture.h"

namespace driver_test {
namespace {


class PortConnectionTest : public PortTest {};

TEST_F(PortConnectionTest, OpenFailsWhenTheConnectionFails) {
  driver::BTCOMDev& port = MakePort(true);
  auto open = Make(nt::IRP_MJ_CREATE);
  {
    std::jthread thread = SendOnThread(port, *open);
    ASSERT_TRUE(stack.WaitForCall("CreateCon 6"));
    Inside([&] { port.ConFailed(4); });
  }
  EXPECT_EQ(open->Status(), nt::STATUS_UNSUCCESSFUL);
  const auto messages = owner.Messages();
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0].message, driver::kMessageConnectionFailed);
  EXPECT_TRUE(host::SameAddress(messages[0].address, kPeer));
  EXPECT_EQ(messages[0].reason, 4) << "the stack's reason is not passed on";
  EXPECT_EQ(owner.Closes(), 1) << "the radio may close again";
  EXPECT_EQ(ReportedState(port), 0);
}

// A client port whose remote address is the radio's own would page itself: it refuses before
// the stack is asked, whether an open or a write after a lost link would connect it, and the
// driver hears which port and which address.
struct OwnAddressCase {
  const char* name;
  bool byWrite;  // the connection a write starts after a lost link; else the open's
};

void PrintTo(const OwnAddressCase& c, std::ostream* out) { *out << c.name; }

class PortOwnAddressTest : public PortTest, public ::testing::WithParamInterface<OwnAddressCase> {};

TEST_P(PortOwnAddressTest, AClientPortDoesNotConnectToItsOwnRadio) {
  driver::BTCOMDev& port = MakePort(true);
  std::unique_ptr<PortRequest> request;
  if (GetParam().byWrite) {
    OpenClient(port);
    Inside([&] { port.Disconnection(kLinkLost, nullptr); });
    // The radio opened again may be another controller: the one the port dials.
    stack.Script([&] { stack.localAddress = kPeer; });
    request = MakeWrite({1});
    Send(port, *request);
    EXPECT_TRUE(request->Done());
    Send(port, *Make(nt::IRP_MJ_CLEANUP));
  } else {
    stack.Script([&] { stack.localAddress = kPeer; });
    request = Make(nt::IRP_MJ_CREATE);
    {
      std::jthread thread = SendOnThread(port, *request);
      EXPECT_TRUE(request->WaitDone()) << "the open waits for a connection to its own radio";
      if (!request->Done()) Inside([&] { port.ConFailed(4); });  // lets a broken open end
    }
    EXPECT_EQ(owner.Closes(), 1) << "the radio may close again";
  }
  EXPECT_EQ(request->Status(), nt::STATUS_DEVICE_NOT_CONNECTED);
  EXPECT_EQ(stack.Count("CreateCon 6"), GetParam().byWrite ? 1u : 0u) << "the radio was asked to page itself";
  const auto refusals = owner.Refusals();
  ASSERT_EQ(refusals.size(), 1u);
  EXPECT_EQ(refusals[0].portName, "COM6");
  EXPECT_TRUE(host::SameAddress(refusals[0].address, kPeer));
}

INSTANTIATE_TEST_SUITE_P(Ports, PortOwnAddressTest,
                         ::testing::Values(OwnAddressCase{"Open", false}, OwnAddressCase{"WriteAfterLostLink", true}),
                         [](const auto& info) { return std::string(info.param.name); });

// The states as the monitor is told them, through a client port's life.
TEST_F(PortConnectionTest, StateReportedForEachConnectionState) {
  driver::BTCOMDev& port = MakePort(true);
  std::vector<int> seen{ReportedState(port)};
  auto open = Make(nt::IRP_MJ_CREATE);
  {
    std::jthread thread = SendOnThread(port, *open);
    ASSERT_TRUE(stack.WaitForCall("CreateCon 6"));
    seen.push_back(ReportedState(port));
    Inside([&] { port.ConCompleted(); });
    seen.push_back(ReportedState(port));
    Inside([&] { port.ModemStatusChanged(kPeerReady); });
  }
  Inside([&] { port.Disconnection(kRemoteClosed, nullptr); });
  seen.push_back(ReportedState(port));  // open, not connected
  Inside([&] { port.Disconnection(kLinkLost, nullptr); });
  seen.push_back(ReportedState(port));
  ASSERT_EQ(owner.Messages().size(), 1u);
  EXPECT_EQ(owner.Messages()[0].message, driver::kMessageSerialLinkLost);
  EXPECT_EQ(owner.Messages()[0].reason, kLinkLost) << "the stack's reason is not passed on";

  auto write = MakeWrite({1});
  Send(port, *write);  // connects again
  Inside([&] { port.ConCompleted(); });
  Inside([&] { port.ModemStatusChanged(kPeerReady); });
  Settle();
  WriteDone(port);
  auto close = Make(nt::IRP_MJ_CLOSE);
  {
    std::jthread thread = SendOnThread(port, *close);
    ASSERT_TRUE(stack.WaitForCall("CloseCon 6"));
    seen.push_back(ReportedState(port));
    Inside([&] { port.Disconnection(kRemoteClosed, nullptr); });
  }
  seen.push_back(ReportedState(port));
  EXPECT_EQ(seen, (std::vector<int>{0, 1, 2, 4, 5, 3, 0}));
}

TEST_F(PortConnectionTest, CloseWaitsForTheDisconnectionOnly) {
  driver::BTCOMDev& port = MakePort(true);
  OpenClient(port);
  auto close = Make(nt::IRP_MJ_CLOSE);
  {
    std::jthread thread = SendOnThread(port, *close);
    ASSERT_TRUE(stack.WaitForCall("CloseCon 6"));
    EXPECT_FALSE(close->Done()) << "did not wait for the disconnection";
    Inside([&] { port.Disconnection(kRemoteClosed, nullptr); });
    ASSERT_TRUE(close->WaitDone()) << "still waiting after the disconnection";
  }
  EXPECT_EQ(close->Status(), nt::STATUS_SUCCESS);
  EXPECT_EQ(owner.Closes(), 1);
}

// A port closed while it connects again after a lost link takes its connection down, so that
// the next open can connect.
TEST_F(PortConnectionTest, PortClosedWhileConnectingClosesItsConnection) {
  driver::BTCOMDev& port = MakePort(true);
  OpenClient(port);
  Inside([&] { port.Disconnection(kLinkLost, nullptr); });
  auto write = MakeWrite({1});
  Send(port, *write);
  ASSERT_EQ(ReportedState(port), 1);
  Send(port, *Make(nt::IRP_MJ_CLEANUP));
  EXPECT_TRUE(write->Done());
  Send(port, *Make(nt::IRP_MJ_CLOSE));
  EXPECT_EQ(stack.Count("CloseCon 6"), 1u);
  EXPECT_EQ(ReportedState(port), 0);
  OpenClient(port);
  EXPECT_EQ(ReportedState(port), 2);
}

TEST_F(PortConnectionTest, ServerPortOffersItsServiceWhileOpen) {
  WriteSerialPortKey(*store_, kUnit, kChannel);
  ASSERT_EQ(store_->SetString(SerialPortKey(kUnit), "ServiceName", "Modem"), registry::Status::Success);
  driver::BTCOMDev& port = MakePort(false, {{"UUID", ServiceUuid(0x1101)}});
  OpenServer(port);
  EXPECT_EQ(stack.Calls(), (std::vector<std::string>{"RegisterResponder 6 3 2", "AddServiceRecord 16 2 Modem",
                                                     "SetServiceRecordValid 0x10005 1"}));
  EXPECT_EQ(ReportedState(port), 4);
  Send(port, *Make(nt::IRP_MJ_CLEANUP));
  Send(port, *Make(nt::IRP_MJ_CLOSE));
  EXPECT_EQ(stack.Calls(),
            (std::vector<std::string>{"RegisterResponder 6 3 2", "AddServiceRecord 16 2 Modem",
                                      "SetServiceRecordValid 0x10005 1", "UnregisterResponder 6",
                                      "SetServiceRecordValid 0x10005 0", "DeleteServiceRecord 0x10005"}));
  EXPECT_EQ(ReportedState(port), 0);
}

// The control port needs no link: it is connected from its open, takes writes at once and
// leaves the stack alone at close.
TEST_F(PortConnectionTest, ControlPortIsConnectedFromItsOpen) {
  driver::BTCOMDev& port = MakeControlPort();
  OpenServer(port);
  EXPECT_EQ(ReportedState(port), 2);
  auto write = MakeWrite({1, 2, 3});
  Send(port, *write);
  ASSERT_TRUE(write->Done());
  EXPECT_EQ(write->Status(), nt::STATUS_SUCCESS);
  EXPECT_EQ(write->Information(), 3u);
  Send(port, *Make(nt::IRP_MJ_CLEANUP));
  Send(port, *Make(nt::IRP_MJ_CLOSE));
  EXPECT_EQ(stack.Calls(), std::vector<std::string>{"Write 99"});
}

class PortDisconnectedReadTest : public PortTest, public ::testing::WithParamInterface<bool> {};

// The remote side going away ends the read in progress as not connected with what it had, on a
// client port and on a server port alike, and the peer's signals drop. A server port listens on
// for the next remote device: the read behind keeps waiting and takes that device's data.
TEST_P(PortDisconnectedReadTest, ReadEndsWhenTheRemoteLeaves) {
  const bool client = GetParam();
  driver::BTCOMDev& port = MakePort(client);
  if (client) {
    OpenClient(port);
  } else {
    OpenServer(port);
    Inside([&] { port.ConCompleted(); });
    Inside([&] { port.ModemStatusChanged(kPeerReady); });
  }
  auto read = MakeRead(10);
  auto next = MakeRead(2);
  Send(port, *read);
  Send(port, *next);
  Deliver(port, {'a', 'b', 'c'});
  Inside([&] { port.Disconnection(kRemoteClosed, nullptr); });
  Settle();
  ASSERT_TRUE(read->Done()) << "the program never learns that its remote device went";
  EXPECT_EQ(read->Status(), nt::STATUS_DEVICE_NOT_CONNECTED);
  EXPECT_EQ(read->Information(), 3u);
  EXPECT_FALSE(next->Done());
  auto status = Control(port, nt::IOCTL_SERIAL_GET_MODEMSTATUS, {}, 4);
  EXPECT_EQ(status->U32At(0) & 0xF0, 0u) << "DCD, CTS, DSR or ring still on";
  if (!client) {
    EXPECT_FALSE(stack.Called("UnregisterResponder 6")) << "the server port stopped listening";
    EXPECT_EQ(ReportedState(port), 4);
    Inside([&] { port.ConCompleted(); });
    Deliver(port, {'x', 'y'});
    ASSERT_TRUE(next->Done());
    EXPECT_EQ(next->Status(), nt::STATUS_SUCCESS);
    EXPECT_EQ(Bytes(next->io.systemBuffer.begin(), next->io.systemBuffer.begin() + 2), (Bytes{'x', 'y'}));
  }
  Send(port, *Make(nt::IRP_MJ_CLEANUP));
}

INSTANTIATE_TEST_SUITE_P(Ports, PortDisconnectedReadTest, ::testing::Values(true, false),
                         [](const auto& info) { return std::string(info.param ? "Client" : "Server"); });

// Waits for the peer end when the link goes or the handle is cleaned up.
struct EndedWaitCase {
  const char* name;
  bool ping;          // waits for the test answer; else for an acknowledgement
  bool byCleanUp;     // ended by the clean-up; else by the disconnection
};

class PortEndedWaitTest : public PortTest, public ::testing::WithParamInterface<EndedWaitCase> {};

TEST_P(PortEndedWaitTest, WaitEnds) {
  const EndedWaitCase& c = GetParam();
  driver::BTCOMDev& port = MakePort(true);
  OpenClient(port);
  std::unique_ptr<PortRequest> request;
  std::string call;
  if (c.ping) {
    ControlAcknowledged(port, nt::IOCTL_SERIAL_CLR_DTR, {}, "SetModemStatus 6 0x88 0");
    request = MakeControl(nt::IOCTL_SERIAL_GET_MODEMSTATUS, {}, 4);
    call = "Ping 6";
  } else {
    request = MakeControl(nt::IOCTL_SERIAL_CLR_DTR);
    call = "SetModemStatus 6 0x88 0";
  }
  {
    std::jthread thread = SendOnThread(port, *request);
    ASSERT_TRUE(stack.WaitForCall(call));
    EXPECT_FALSE(request->Done());
    if (c.byCleanUp) {
      Send(port, *Make(nt::IRP_MJ_CLEANUP));
    } else {
      Inside([&] { port.Disconnection(kLinkLost, nullptr); });
    }
    const bool ended = request->WaitDone();
    EXPECT_TRUE(ended) << "still waiting after the " << (c.byCleanUp ? "clean-up" : "disconnection");
    if (!ended) ReleaseWaits(port);  // lets the request's thread end, so that the test does too
  }
  EXPECT_EQ(request->Status(), nt::STATUS_SUCCESS);
}

INSTANTIATE_TEST_SUITE_P(Waits, PortEndedWaitTest,
                         ::testing::Values(EndedWaitCase{"AcknowledgementByDisconnection", false, false},
                                           EndedWaitCase{"AcknowledgementByCleanUp", false, true},
                                           EndedWaitCase{"TestAnswerByDisconnection", true, false},
                                           EndedWaitCase{"TestAnswerByCleanUp", true, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// After DTR changed, the modem status waits for the port's own test answer; an answer for
// another port does not release it.
TEST_F(PortConnectionTest, ModemStatusWaitsForItsOwnPortsTestAnswer) {
  driver::BTCOMDev& com6 = MakePort(true);
  driver::BTCOMDev& com7 = MakePort(true, {}, kUnit + 1);
  OpenClient(com6);
  OpenClient(com7);
  ControlAcknowledged(com6, nt::IOCTL_SERIAL_CLR_DTR, {}, "SetModemStatus 6 0x88 0");
  ControlAcknowledged(com7, nt::IOCTL_SERIAL_CLR_DTR, {}, "SetModemStatus 7 0x88 0");
  auto status6 = MakeControl(nt::IOCTL_SERIAL_GET_MODEMSTATUS, {}, 4);
  auto status7 = MakeControl(nt::IOCTL_SERIAL_GET_MODEMSTATUS, {}, 4);
  std::jthread thread6 = SendOnThread(com6, *status6);
  std::jthread thread7 = SendOnThread(com7, *status7);
  ASSERT_TRUE(stack.WaitForCall("Ping 6"));
  ASSERT_TRUE(stack.WaitForCall("Ping 7"));

  // What the driver does when some test answer came: every port checks its own.
  const auto answerCame = [&] {
    Inside([&] {
      com6.PingMayBeAnswered();
      com7.PingMayBeAnswered();
    });
  };
  stack.SetPingAnswered(6);
  answerCame();
  ASSERT_TRUE(status6->WaitDone());
  EXPECT_FALSE(status7->DoneWithin(std::chrono::milliseconds(200))) << "released by the other port's answer";
  // The peer's signals with the changes since the open: DCD, DSR, CTS and their deltas.
  EXPECT_EQ(status6->U32At(0), 0xBBu);

  stack.SetPingAnswered(7);
  answerCame();
  ASSERT_TRUE(status7->WaitDone());
  // No change of ours since: no test, and the deltas were read.
  EXPECT_EQ(Control(com6, nt::IOCTL_SERIAL_GET_MODEMSTATUS, {}, 4)->U32At(0), 0xB0u);
  EXPECT_EQ(stack.Count("Ping 6"), 1u);
}

// The clean-up of a handle ends its requests: the waiting ones cancelled, the read in progress
// as not connected, the write in progress with what was sent, the held wait cancelled.
TEST_F(PortConnectionTest, CleanUpEndsTheHandlesRequests) {
  driver::BTCOMDev& port = MakePort(true);
  OpenClient(port);
  nt::FileObject file(*port.Device());
  auto currentRead = MakeRead(10, &file);
  auto queuedRead = MakeRead(10, &file);
  Send(port, *currentRead);
  Send(port, *queuedRead);
  stack.Script([&] { stack.writeTakesAtMost = 3; });
  auto currentWrite = MakeWrite(Bytes(8, 'w'), &file);
  auto queuedWrite = MakeWrite(Bytes(8, 'q'), &file);
  Send(port, *currentWrite);
  Send(port, *queuedWrite);
  Control(port, nt::IOCTL_SERIAL_SET_WAIT_MASK, U32Bytes(driver::EV_RING));
  auto wait = MakeControl(nt::IOCTL_SERIAL_WAIT_ON_MASK, {}, 4, &file);
  Send(port, *wait);
  ASSERT_FALSE(wait->Done());

  Send(port, *Make(nt::IRP_MJ_CLEANUP, &file));
  struct Expected {
    const char* name;
    PortRequest& request;
    nt::NTSTATUS status;
  };
  const Expected expected[] = {
      {"current read", *currentRead, nt::STATUS_DEVICE_NOT_CONNECTED},
      {"queued read", *queuedRead, nt::STATUS_CANCELLED},
      {"current write", *currentWrite, nt::STATUS_SUCCESS},
      {"queued write", *queuedWrite, nt::STATUS_CANCELLED},
      {"held wait", *wait, nt::STATUS_CANCELLED},
  };
  bool allEnded = true;
  for (const Expected& e : expected) {
    SCOPED_TRACE(e.name);
    const bool ended = e.request.Done();
    EXPECT_TRUE(ended) << "still pending after the clean-up";
    if (ended) {
      EXPECT_EQ(e.request.Status(), e.status);
    }
    allEnded = allEnded && ended;
  }
  EXPECT_EQ(currentWrite->Information(), 3u);
  EXPECT_EQ(stack.Written(), Bytes(3, 'w')) << "a write went on after the clean-up";
  // Requests a broken clean-up left with the port must not go before the port does.
  if (!allEnded) ports.clear();
}

}  // namespace
}  // namespace driver_test
