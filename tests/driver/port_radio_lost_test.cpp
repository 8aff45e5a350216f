// A port whose radio was lost (its line failed, or the controller stopped answering): what waits
// on its connection ends at once, the port stays open and closes without waiting, and while the
// stack is down a write that would connect again fails instead of waiting for ever.
#include <gtest/gtest.h>

#include "driver/ports/serial_device.h"
#include "tests/driver/port_fixture.h"

namespace driver_test {
namespace {

class PortRadioLostTest : public PortTest {
 protected:
  // The radio goes: the port is told, then the stack shuts down, and on its way tells of the
  // link it had (a connection under way failed, a link was lost): that is no second event.
  void LoseRadio(driver::BTCOMDev& port) {
    const bool connecting = ReportedState(port) == 1;
    Inside([&] { port.RadioLost(); });
    Inside([&] { connecting ? port.ConFailed(kLinkLost) : port.Disconnection(kLinkLost, nullptr); });
    stack.Script([&] { stack.running = false; });
    Settle();
  }
  // Closes the port on a thread of its own; true when the close ended by itself, without a
  // disconnection from the stack.
  bool ClosesAtOnce(driver::BTCOMDev& port) {
    auto close = Make(nt::IRP_MJ_CLOSE);
    std::jthread thread = SendOnThread(port, *close);
    const bool done = close->WaitDone();
    if (!done) Inside([&] { port.Disconnection(kRemoteClosed, nullptr); });  // lets a broken close end
    return done && close->Status() == nt::STATUS_SUCCESS;
  }
  std::uint32_t PeerSignals(driver::BTCOMDev& port) {
    return Control(port, nt::IOCTL_SERIAL_GET_MODEMSTATUS, {}, 4)->U32At(0) & 0xF0;  // CTS, DSR, RI, DCD
  }
};

// A connected client port: the read in progress ends as not connected with what it had, the
// write in progress with what was reported sent, the writes behind it as not connected, the held wait as
// cancelled; the peer's signals drop, the monitor hears of the lost link, and the port is open
// in state 5 and closes at once.
TEST_F(PortRadioLostTest, AConnectedClientPortEndsEveryRequestAndClosesAtOnce) {
  driver::BTCOMDev& port = MakePort(true);
  OpenClient(port);
  ASSERT_NE(PeerSignals(port), 0u);
  auto read = MakeRead(10);
  Send(port, *read);
  Deliver(port, {'a', 'b', 'c'});
  stack.Script([&] { stack.writeTakesAtMost = 3; });
  auto write = MakeWrite(Bytes(8, 'w'));
  auto queuedWrite = MakeWrite(Bytes(8, 'q'));
  Send(port, *write);
  Send(port, *queuedWrite);
  Control(port, nt::IOCTL_SERIAL_SET_WAIT_MASK, U32Bytes(driver::EV_RING));
  auto wait = MakeControl(nt::IOCTL_SERIAL_WAIT_ON_MASK, {}, 4);
  Send(port, *wait);
  ASSERT_FALSE(read->Done());
  ASSERT_FALSE(write->Done());
  ASSERT_FALSE(wait->Done());

  LoseRadio(port);
  struct Expected {
    const char* name;
    PortRequest& request;
    nt::NTSTATUS status;
    std::size_t information;
  };
  const Expected expected[] = {
      {"read in progress", *read, nt::STATUS_DEVICE_NOT_CONNECTED, 3},
      // Its one frame was taken but never reported sent: it went with the radio.
      {"write in progress", *write, nt::STATUS_SUCCESS, 0},
      {"queued write", *queuedWrite, nt::STATUS_DEVICE_NOT_CONNECTED, 0},
      {"held wait", *wait, nt::STATUS_CANCELLED, 0},
  };
  for (const Expected& e : expected) {
    SCOPED_TRACE(e.name);
    EXPECT_TRUE(e.request.Done());
    EXPECT_EQ(e.request.Status(), e.status);
    EXPECT_EQ(e.request.Information(), e.information);
  }
  EXPECT_EQ(PeerSignals(port), 0u);
  EXPECT_EQ(ReportedState(port), 5);
  const auto messages = owner.Messages();
  EXPECT_EQ(messages.size(), 1u);
  if (!messages.empty()) {
    EXPECT_EQ(messages[0].message, driver::kMessageSerialLinkLost);
    EXPECT_TRUE(host::SameAddress(messages[0].address, kPeer));
    EXPECT_EQ(messages[0].reason, driver::kReasonRadioLost);
  }

  // The application closes its handle: the clean-up, then the close.
  Send(port, *Make(nt::IRP_MJ_CLEANUP));
  EXPECT_TRUE(ClosesAtOnce(port)) << "the close waited for a disconnection that cannot come";
  EXPECT_FALSE(stack.Called("CloseCon 6")) << "the stack was asked to close a link after it went";
  EXPECT_EQ(owner.Closes(), 1);
}

// What waits in a thread for the connection ends too: an open for its connection (it fails and
// the monitor hears of a failed connection) and a close for its disconnection.
TEST_F(PortRadioLostTest, AnOpenOrACloseWaitingForTheLinkEnds) {
  driver::BTCOMDev& port = MakePort(true);
  auto open = Make(nt::IRP_MJ_CREATE);
  {
    std::jthread thread = SendOnThread(port, *open);
    ASSERT_TRUE(stack.WaitForCall("CreateCon 6"));
    LoseRadio(port);
    EXPECT_TRUE(open->WaitDone()) << "the open still waits for its connection";
    if (!open->Done()) Inside([&] { port.ConFailed(0); });  // lets a broken open end
  }
  EXPECT_EQ(open->Status(), nt::STATUS_UNSUCCESSFUL);
  const auto messages = owner.Messages();
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0].message, driver::kMessageConnectionFailed);
  EXPECT_EQ(messages[0].reason, driver::kReasonRadioLost);
  EXPECT_FALSE(stack.Called("CloseCon 6"));

  stack.Script([&] { stack.running = true; });
  OpenClient(port);
  auto close = Make(nt::IRP_MJ_CLOSE);
  {
    std::jthread thread = SendOnThread(port, *close);
    ASSERT_TRUE(stack.WaitForCall("CloseCon 6"));
    LoseRadio(port);
    EXPECT_TRUE(close->WaitDone()) << "the close still waits for the disconnection";
    if (!close->Done()) Inside([&] { port.Disconnection(kRemoteClosed, nullptr); });  // lets a broken close end
  }
  EXPECT_EQ(close->Status(), nt::STATUS_SUCCESS);
}

// While the stack is down, a write that would connect the port again fails as not connected
// without asking the stack; reads and waits stay until the handle is cleaned up. Once a radio
// is back, the next write connects again.
TEST_F(PortRadioLostTest, RequestsWhileTheStackIsDownEndCleanly) {
  driver::BTCOMDev& port = MakePort(true);
  OpenClient(port);
  LoseRadio(port);

  auto write = MakeWrite({1, 2, 3});
  Send(port, *write);
  EXPECT_TRUE(write->Done()) << "the write waits for a connection that cannot start";
  EXPECT_EQ(write->Status(), nt::STATUS_DEVICE_NOT_CONNECTED);
  EXPECT_EQ(stack.Count("CreateCon 6"), 1u) << "a connection was asked of a stack that is down";
  EXPECT_EQ(ReportedState(port), 5);

  auto read = MakeRead(10);
  Send(port, *read);
  Control(port, nt::IOCTL_SERIAL_SET_WAIT_MASK, U32Bytes(driver::EV_RXCHAR));
  auto wait = MakeControl(nt::IOCTL_SERIAL_WAIT_ON_MASK, {}, 4);
  Send(port, *wait);
  Send(port, *Make(nt::IRP_MJ_CLEANUP));
  EXPECT_TRUE(read->Done());
  EXPECT_EQ(read->Status(), nt::STATUS_DEVICE_NOT_CONNECTED);
  EXPECT_TRUE(wait->Done());
  EXPECT_EQ(wait->Status(), nt::STATUS_CANCELLED);

  stack.Script([&] { stack.running = true; });
  auto again = MakeWrite({4});
  Send(port, *again);
  EXPECT_EQ(stack.Count("CreateCon 6"), 2u) << "the port did not connect again";
  EXPECT_EQ(ReportedState(port), 1);
  Inside([&] { port.ConCompleted(); });
  Inside([&] { port.ModemStatusChanged(kPeerReady); });
  Settle();
  WriteDone(port);
  EXPECT_TRUE(again->Done());
  EXPECT_EQ(again->Status(), nt::STATUS_SUCCESS);
  // The new link's end is its own event again.
  Inside([&] { port.Disconnection(kLinkLost, nullptr); });
  EXPECT_EQ(owner.Messages().size(), 2u);
  Send(port, *Make(nt::IRP_MJ_CLEANUP));
}

// A server port that a remote device had connected to: its read ends too (no device can come
// on a radio that is gone), no message goes to the monitor, and its close leaves the stack
// alone, whose server channel and service record went with it.
TEST_F(PortRadioLostTest, AConnectedServerPortEndsItsReadAndWithdrawsNothingAtClose) {
  driver::BTCOMDev& port = MakePort(false);
  OpenServer(port);
  Inside([&] { port.ConCompleted(); });
  Inside([&] { port.ModemStatusChanged(kPeerReady); });
  auto read = MakeRead(10);
  Send(port, *read);

  LoseRadio(port);
  EXPECT_TRUE(read->Done());
  EXPECT_EQ(read->Status(), nt::STATUS_DEVICE_NOT_CONNECTED);
  EXPECT_EQ(PeerSignals(port), 0u);
  EXPECT_TRUE(owner.Messages().empty());
  Send(port, *Make(nt::IRP_MJ_CLEANUP));
  EXPECT_TRUE(ClosesAtOnce(port));
  EXPECT_FALSE(stack.Called("UnregisterResponder 6"));
  EXPECT_FALSE(stack.Called("DeleteServiceRecord 0x10005"));
}

}  // namespace
}  // namespace driver_test
