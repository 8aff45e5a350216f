// The read path of a serial port: reads that return at once, the five time-outs run on the test's
// clock, and reads that wait in the queue behind the one in progress.
#include <gtest/gtest.h>

#include <limits>

#include "tests/driver/port_fixture.h"

namespace driver_test {
namespace {

constexpr std::uint32_t kMaxDword = std::numeric_limits<std::uint32_t>::max();

class PortReadTest : public PortTest {
 protected:
  void SetUp() override {
    PortTest::SetUp();
    if (HasFatalFailure()) return;
    port = &MakePort(false);
    OpenServer(*port);
    Inside([&] { port->ConCompleted(); });
  }

  // Runs the clock until `read` completes, at most `limit` ms; how long that took.
  int MillisecondsUntilDone(PortRequest& read, int limit) {
    for (int elapsed = 0; elapsed < limit; ++elapsed) {
      if (read.Done()) return elapsed;
      RunClock(1);
    }
    return read.Done() ? limit : -1;
  }

  driver::BTCOMDev* port = nullptr;
};

TEST_F(PortReadTest, IntervalMaxdwordWithoutTotalsReturnsAtOnceWithNothing) {
  SetTimeouts(*port, {kMaxDword, 0, 0, 0, 0});
  auto read = MakeRead(10);
  Send(*port, *read);
  ASSERT_TRUE(read->Done());
  EXPECT_EQ(read->Status(), nt::STATUS_SUCCESS);
  EXPECT_EQ(read->Information(), 0u);
}

TEST_F(PortReadTest, FirstOctetOrConstantCompletesAtTheFirstOctet) {
  SetTimeouts(*port, {kMaxDword, kMaxDword, 500, 0, 0});
  auto read = MakeRead(10);
  Send(*port, *read);
  RunClock(100);
  ASSERT_FALSE(read->Done());
  Deliver(*port, {'a'});
  ASSERT_TRUE(read->Done());
  EXPECT_EQ(read->Status(), nt::STATUS_SUCCESS);
  EXPECT_EQ(read->Information(), 1u);
  EXPECT_EQ(read->io.systemBuffer[0], 'a');
}

TEST_F(PortReadTest, FirstOctetOrConstantEndsAfterTheConstantWithNothing) {
  SetTimeouts(*port, {kMaxDword, kMaxDword, 500, 0, 0});
  auto read = MakeRead(10);
  Send(*port, *read);
  EXPECT_EQ(MillisecondsUntilDone(*read, 600), 500);
  EXPECT_EQ(read->Status(), nt::STATUS_TIMEOUT);
  EXPECT_EQ(read->Information(), 0u);
}

// The interval counts from the last octet, and only once one has come.
TEST_F(PortReadTest, IntervalEndsTheReadAfterTheLastOctet) {
  SetTimeouts(*port, {50, 0, 0, 0, 0});
  auto read = MakeRead(10);
  Send(*port, *read);
  RunClock(200);
  ASSERT_FALSE(read->Done()) << "the interval ran before any octet came";
  Deliver(*port, {1, 2, 3});
  const int elapsed = MillisecondsUntilDone(*read, 100);
  EXPECT_GE(elapsed, 50);
  EXPECT_LE(elapsed, 52);
  EXPECT_EQ(read->Status(), nt::STATUS_TIMEOUT);
  EXPECT_EQ(read->Information(), 3u);
}

TEST_F(PortReadTest, IntervalRestartsWithEachOctet) {
  SetTimeouts(*port, {50, 0, 0, 0, 0});
  auto read = MakeRead(10);
  Send(*port, *read);
  for (std::uint8_t octet = 0; octet < 4; ++octet) {
    Deliver(*port, {octet});
    RunClock(40);
  }
  ASSERT_FALSE(read->Done());
  EXPECT_GT(MillisecondsUntilDone(*read, 100), 0);
  EXPECT_EQ(read->Information(), 4u);
}

TEST_F(PortReadTest, TotalTimeoutIsMultiplierTimesLengthPlusConstant) {
  SetTimeouts(*port, {0, 10, 100, 0, 0});
  auto read = MakeRead(20);
  Send(*port, *read);
  RunClock(150);
  Deliver(*port, {1, 2, 3, 4});
  EXPECT_EQ(MillisecondsUntilDone(*read, 400), 150) << "10 ms x 20 octets + 100 ms";
  EXPECT_EQ(read->Status(), nt::STATUS_TIMEOUT);
  EXPECT_EQ(read->Information(), 4u);
}

// A read that could be served at once does not overtake one that waits; the data goes to the
// read in progress first, the rest to the next.
TEST_F(PortReadTest, ReadsTakeTheDataInTheirOrder) {
  auto first = MakeRead(4);
  Send(*port, *first);
  Deliver(*port, {'a', 'b'});
  auto second = MakeRead(4);
  Send(*port, *second);
  ASSERT_FALSE(first->Done());
  ASSERT_FALSE(second->Done());

  Deliver(*port, {'c', 'd', 'e', 'f'});
  ASSERT_TRUE(first->Done());
  EXPECT_EQ(first->Status(), nt::STATUS_SUCCESS);
  EXPECT_EQ(Bytes(first->io.systemBuffer.begin(), first->io.systemBuffer.begin() + 4), (Bytes{'a', 'b', 'c', 'd'}));
  ASSERT_FALSE(second->Done());

  Deliver(*port, {'g', 'h'});
  ASSERT_TRUE(second->Done());
  EXPECT_EQ(Bytes(second->io.systemBuffer.begin(), second->io.systemBuffer.begin() + 4), (Bytes{'e', 'f', 'g', 'h'}));
}

}  // namespace
}  // namespace driver_test
