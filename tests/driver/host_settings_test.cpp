// The driver host's settings: the server PIN and the local name (in memory and in the service
// key), and the time stamp it hands the stack.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "tests/driver/host_fixture.h"

namespace driver_test {
namespace {

// Checks the driver host's PIN, local name and time stamp through its setters and getters. Each
// setter gets a buffer and its size, and the PIN and name tests read the result back twice: from
// the host's memory through the getter, and from the service key in the store through Stored. The
// getters differ in what they count: the PIN's length leaves out the terminating zero, the name's
// includes it.
class HostSettingsTest : public DriverHostTest {
 protected:
  // A value of the service key as stored; NotFound and the like as the status.
  registry::Status Stored(const char* name, std::string& text) {
    return store_->GetString(Machine(kServiceKeyInMachine), name, text);
  }
  // The size passed includes the terminating zero, because the host takes the last octet as the
  // end of the text; without the + 1 the PIN would lose its last character.
  nt::NTSTATUS SetPin(const std::string& pin) { return host->SetServerPIN(pin.c_str(), pin.size() + 1); }
  std::string PinInMemory() {
    // Forty zeroed octets hold sixteen characters and their zero with room to spare, so strlen can
    // check the returned length.
    char buffer[40] = {};
    const std::size_t length = host->GetServerPIN(buffer, sizeof buffer);
    EXPECT_EQ(length, std::strlen(buffer));
    return std::string(buffer, length);
  }
};

TEST_F(HostSettingsTest, ServerPinIsKeptInMemoryAndStoredUpToSixteenCharacters) {
  ASSERT_EQ(SetPin("1234"), nt::STATUS_SUCCESS);
  const std::string sixteen = "1234567890ABCDEF";
  ASSERT_EQ(SetPin(sixteen), nt::STATUS_SUCCESS);
  EXPECT_EQ(PinInMemory(), sixteen);
  std::string stored;
  ASSERT_EQ(Stored("PIN", stored), registry::Status::Success);
  EXPECT_EQ(stored, sixteen);

  // Seventeen characters and a zero make eighteen octets: one character too many is refused here,
  // not cut.
  EXPECT_EQ(SetPin(sixteen + "G"), nt::STATUS_INVALID_PARAMETER);
  EXPECT_EQ(PinInMemory(), sixteen) << "a refused PIN changes nothing";
  ASSERT_EQ(Stored("PIN", stored), registry::Status::Success);
  EXPECT_EQ(stored, sixteen);
}

TEST_F(HostSettingsTest, BuffersLastOctetEndsTheText) {
  // Seventeen characters and no terminator: the last is not part of the PIN, so it fits.
  const char seventeen[17] = {'1', '2', '3', '4', '5', '6', '7', '8', '9', '0', 'A', 'B', 'C', 'D', 'E', 'F', 'G'};
  ASSERT_EQ(host->SetServerPIN(seventeen, sizeof seventeen), nt::STATUS_SUCCESS);
  EXPECT_EQ(PinInMemory(), "1234567890ABCDEF");

  const char name[4] = {'N', 'a', 'm', 'e'};
  ASSERT_EQ(host->SetLocalName(name, sizeof name), nt::STATUS_SUCCESS);
  char buffer[10] = {};
  // The last octet, 'e', gives way to the zero, so the 4 counted are "Nam" and its terminator.
  EXPECT_EQ(host->GetLocalName(buffer, sizeof buffer), 4u);
  EXPECT_STREQ(buffer, "Nam");
}

TEST_F(HostSettingsTest, EmptyPinClearsItAndStoresAnEmptyValue) {
  ASSERT_EQ(SetPin("1234"), nt::STATUS_SUCCESS);
  ASSERT_EQ(SetPin(""), nt::STATUS_SUCCESS);
  EXPECT_FALSE(host->HasServerPIN());
  char buffer[8] = {'X'};
  EXPECT_EQ(host->GetServerPIN(buffer, sizeof buffer), 0u);
  // The preset text shows that the read really delivered an empty value; a missing value would
  // fail the status check before.
  std::string stored = "unchanged";
  ASSERT_EQ(Stored("PIN", stored), registry::Status::Success);
  EXPECT_EQ(stored, "");
}

TEST_F(HostSettingsTest, GetServerPinCopiesAtMostTheBuffersSize) {
  ASSERT_EQ(SetPin("123456"), nt::STATUS_SUCCESS);
  const struct {
    std::size_t size;
    const char* copied;  // what the buffer then starts with; the rest keeps its 'X'
  } cases[] = {{0, ""}, {4, "1234"}, {6, "123456"}, {7, "123456\0"}};
  for (const auto& c : cases) {
    char buffer[10];
    std::memset(buffer, 'X', sizeof buffer);
    // The full length, 6, comes back even when only 4 characters fit, so a caller can't take the
    // result as the number of octets copied.
    EXPECT_EQ(host->GetServerPIN(buffer, c.size), c.size == 0 ? 0u : 6u) << c.size;
    // Seven is the six characters and their zero, the most that is ever copied.
    const std::size_t copied = std::min<std::size_t>(c.size, 7);
    EXPECT_EQ(std::string(buffer, copied), std::string(c.copied, copied)) << c.size;
    EXPECT_EQ(buffer[copied], 'X') << "nothing written past the size " << c.size;
  }
}

TEST_F(HostSettingsTest, StoredPinLongerThanSixteenIsCutAtLoad) {
  // Loading cuts twenty characters to sixteen, where SetServerPIN would refuse them.
  host->LoadServerPIN("12345678901234567890");
  EXPECT_EQ(PinInMemory(), "1234567890123456");
}

TEST_F(HostSettingsTest, LocalNameKeepsNinetyNineCharactersAndIsStored) {
  const std::string longName(120, 'n');
  ASSERT_EQ(host->SetLocalName(longName.c_str(), longName.size() + 1), nt::STATUS_SUCCESS);
  char buffer[200];
  std::memset(buffer, 'X', sizeof buffer);
  EXPECT_EQ(host->GetLocalName(buffer, sizeof buffer), 100u) << "99 characters and the zero";
  EXPECT_EQ(std::string(buffer), std::string(99, 'n'));
  std::string stored;
  ASSERT_EQ(Stored("LocalName", stored), registry::Status::Success);
  EXPECT_EQ(stored, std::string(99, 'n'));
}

TEST_F(HostSettingsTest, GetLocalNameCopiesAtMostTheBuffersSize) {
  ASSERT_EQ(host->SetLocalName("Radio", 6), nt::STATUS_SUCCESS);
  const struct {
    std::size_t size;
    std::size_t returned;
  } cases[] = {{0, 0}, {3, 3}, {6, 6}, {9, 6}};
  for (const auto& c : cases) {
    char buffer[10];
    std::memset(buffer, 'X', sizeof buffer);
    EXPECT_EQ(host->GetLocalName(buffer, c.size), c.returned) << c.size;
    // With size 3 the buffer holds "Rad" and no zero, so the comparison goes by count, not by
    // terminator.
    EXPECT_EQ(std::string(buffer, c.returned), std::string("Radio", c.returned)) << c.size;
    EXPECT_EQ(buffer[c.returned], 'X') << "nothing written past what was returned " << c.size;
  }
}

TEST_F(HostSettingsTest, TimeStampIsMillisecondsSince1601CutToThirtyTwoBits) {
  // 1970-01-01 plus 1.2345678 s, in 100 ns units since 1601: 11644473601234 ms whole.
  clock.SetSystemTime(116'444'736'000'000'000 + 12'345'678);
  // 11644473601234 less 2711 times 2^32 leaves 817261778; the stamp wraps about every 49.7 days.
  EXPECT_EQ(host->TimeStamp(), static_cast<u32>(11'644'473'601'234 & 0xFFFFFFFF));
}

}  // namespace
}  // namespace driver_test
