// The emulator fixture itself: every client of the emulator's socket gets a controller of its
// own. Spoken to in raw HCI, without the stack.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <vector>

#include "platform/nt/dispatcher.h"
#include "platform/nt/lower_serial_port.h"
#include "tests/platform/test_wait.h"
#include "tests/support/btvirt_dispatcher_test.h"

namespace {

using Octets = std::vector<std::uint8_t>;

class EmulatorTest : public BtvirtDispatcherTest {
 protected:
  // Sends Read BD_ADDR on `port` and returns the answer's address octets (empty on failure).
  Octets ReadAddress(nt::LowerSerialPort& port) {
    static const std::uint8_t kReadBdAddr[] = {0x01, 0x09, 0x10, 0x00};
    // Command Complete: 04 0E 0A, one command allowed, opcode, status, six address octets.
    constexpr std::size_t kAnswerLength = 13;
    std::array<std::uint8_t, kAnswerLength> answer{};
    bool done = false, ok = false;
    port.Write(kReadBdAddr, sizeof kReadBdAddr, [](const std::error_code&, std::size_t) {});
    port.Read(answer.data(), answer.size(), [&](const std::error_code& error, std::size_t) {
      notifier.Record([&] {
        done = true;
        ok = !error;
      });
    });
    if (!notifier.WaitUntil([&] { return done; }) || !ok) return {};
    const Octets header(answer.begin(), answer.begin() + 7);
    if (header != Octets{0x04, 0x0E, 0x0A, 0x01, 0x09, 0x10, 0x00}) return {};
    return Octets(answer.begin() + 7, answer.end());
  }

  testwait::Notifier notifier;
};

TEST_F(EmulatorTest, EachClientGetsAControllerOfItsOwn) {
  nt::LowerSerialPort first(dispatcher), second(dispatcher);
  ASSERT_FALSE(first.Open(BtvirtEmulator::Endpoint()));
  ASSERT_FALSE(second.Open(BtvirtEmulator::Endpoint()));
  const Octets one = ReadAddress(first);
  const Octets two = ReadAddress(second);
  ASSERT_EQ(one.size(), 6u);
  ASSERT_EQ(two.size(), 6u);
  EXPECT_NE(one, two);
}

}  // namespace
