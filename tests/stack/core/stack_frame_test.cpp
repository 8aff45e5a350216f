/*
 * Drives the stack's life cycle through a fake host and controller: startup, a repeated startup,
 * shutdown and restart. The function table given to BT_Startup decides where callbacks land, so
 * the tests swap entries in a copy of the host's table and watch which side is called. Calls into
 * the stack are wrapped in the host's Enter.
 */
#include <gtest/gtest.h>

#include "stack/core/stack_frame.h"
#include "stack/hci/hci_constants.h"
#include "tests/support/fake_controller.h"

namespace {

int secondTableErrors = 0;
// Stands in for the host's own error callback, so a count here proves that the second table is in
// use.
void CountError(int) { secondTableErrors++; }

TEST(StackFrame, StartupResetsTheControllerFirst) {
  FakeHost host;
  FakeController controller(host);
  host.Start();
  std::vector<Packet> packets = controller.TakePackets();
  ASSERT_FALSE(packets.empty());
  EXPECT_EQ(packets.front(), FakeController::Command(kOpReset, {}));
}

TEST(StackFrame, SecondStartupIsIgnoredAndARestartTakesTheNewTable) {
  FakeHost host;
  FakeController controller(host);
  host.Start();
  controller.Serve();
  TTcbSystemFunctions other = host.Table();
  other.StackError = CountError;
  host.Enter([&] { BT_Startup(&other); });
  EXPECT_TRUE(controller.TakePackets().empty());  // no second reset
  // The first table is still in force, so the error reaches the host's log and not CountError.
  host.Enter([&] { StackError(kStackErrorHardware); });
  EXPECT_EQ(secondTableErrors, 0);
  EXPECT_EQ(host.stackErrors, std::vector<int>{kStackErrorHardware});

  host.Shutdown();
  // After a shutdown the same call is accepted and its table replaces the old one.
  host.Enter([&] { BT_Startup(&other); });
  host.Enter([&] { StackError(kStackErrorHardware); });
  EXPECT_EQ(secondTableErrors, 1);
  host.Shutdown();
}

TEST(StackFrame, NullNameAndBasebandSlotsGetDoNothingDefaults) {
  FakeHost host;
  FakeController controller(host);
  TTcbSystemFunctions table = host.Table();
  table.RemoteNameKnown = nullptr;
  table.BasebandDown = nullptr;
  host.Enter([&] { BT_Startup(&table); });
  controller.Serve();
  host.Enter([&] {
    BD_ADDR a = Address({1, 2, 3, 4, 5, 6});
    // Both calls would go through a null pointer if startup had kept the empty slots.
    StackRemoteNameKnown(&a, "x");
    StackBasebandDown();
  });
  EXPECT_TRUE(host.remoteNames.empty());
  EXPECT_EQ(host.basebandDownCalls, 0);
}

TEST(StackFrame, LastErrorIsReadOnce) {
  FakeHost host;
  host.Start();
  host.Enter([&] {
    TlSetLastError(211);
    EXPECT_EQ(MiGetLastError(), 211);
    // Reading clears the stored error, so a second read gives 0.
    EXPECT_EQ(MiGetLastError(), 0);
  });
}

TEST(StackFrame, ShutdownFreesEverythingAndIsHarmlessTwice) {
  FakeHost host;
  FakeController controller(host);
  host.Start();  // leaves queued commands and timers behind
  host.Shutdown();
  host.Shutdown();
  EXPECT_EQ(host.LiveAllocations(), 0u);
}

TEST(StackFrame, SdpConnectionsAreAcceptedWithoutAskingTheHost) {
  struct CountingHost : FakeHost {
    int asked = 0;
    int HsAcceptCon(const BD_ADDR*, u16) override {
      asked++;
      return kHostAnswerNo;
    }
  } host;
  BD_ADDR a = Address({1, 2, 3, 4, 5, 6});
  host.Enter([&] {
    // Channel 1 is SDP and is answered at once; channel 3 reaches HsAcceptCon, whose answer comes
    // back unchanged.
    EXPECT_EQ(MiAskAcceptCon(&a, 1), kHostAnswerNow);
    EXPECT_EQ(MiAskAcceptCon(&a, 3), kHostAnswerNo);
  });
  EXPECT_EQ(host.asked, 1);
}

}  // namespace
