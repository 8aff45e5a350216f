// The packet capture on hand-made octets: the line's octets of each direction are framed back
// into whole packets however they were cut, octets that start no packet are skipped, PINs and
// link keys are zeroed unless asked for, and the file is a btsnoop file of the HCI UART kind.
#include "platform/host/packet_capture.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <ostream>
#include <string>
#include <vector>

#include "tests/platform/btsnoop_reader.h"

namespace {

using Octets = std::vector<std::uint8_t>;
using host::PacketDirection;

Octets Cat(std::initializer_list<Octets> parts) {
  Octets all;
  for (const Octets& part : parts) all.insert(all.end(), part.begin(), part.end());
  return all;
}

// The two addresses differ in one octet. They appear in the expected packets too, so zeroing that
// reaches beyond a key into its neighbour is noticed.
const Octets kAddress = {0x42, 0x00, 0x01, 0x01, 0xAA, 0x00};
const Octets kOtherAddress = {0x42, 0x00, 0x02, 0x01, 0xAA, 0x00};
const Octets kKey(16, 0x5A);
const Octets kOtherKey(16, 0xC3);
// Four digits padded to sixteen octets; the reply carries the 4 separately, and that octet is
// expected to survive the zeroing.
const Octets kPin = {'1', '2', '3', '4', 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
const Octets kNoSecret(16, 0x00);

// Packets as the line carries them.
const Octets kReset = {0x01, 0x03, 0x0C, 0x00};
// The third octet counts what follows it: 4 here, for seven octets in all.
const Octets kResetComplete = {0x04, 0x0E, 0x04, 0x01, 0x03, 0x0C, 0x00};
const Octets kDisconnectionComplete = {0x04, 0x05, 0x04, 0x00, 0x2A, 0x00, 0x13};
// The length takes two octets, low one first: 0x04, 0x00 means the four octets of data at the end.
const Octets kAclData = {0x02, 0x2A, 0x20, 0x04, 0x00, 0xAA, 0xBB, 0xCC, 0xDD};
// ACL data of 0x0104 octets: the length's high octet counts.
const Octets kLongAclData = Cat({{0x02, 0x2A, 0x20, 0x04, 0x01}, Octets(0x0104, 0xE7)});

// The fourth octet is the length and has to match what is joined on: 0x16 is 22, six octets of
// address and sixteen of key.
Octets LinkKeyReply(const Octets& key) { return Cat({{0x01, 0x0B, 0x04, 0x16}, kAddress, key}); }
// 0x17 is 23: address 6, PIN length 1, PIN 16.
Octets PinReply(const Octets& pin) { return Cat({{0x01, 0x0D, 0x04, 0x17}, kAddress, {0x04}, pin}); }
// 0x17 is again 23, but the single extra octet comes after the key, so the key starts right behind
// the address.
Octets LinkKeyNotification(const Octets& key) { return Cat({{0x04, 0x18, 0x17}, kAddress, key, {0x00}}); }
// Two entries of address and key follow the count octet: 1 + 2 * (6 + 16) = 45, which is 0x2D. The
// keys are not adjacent, so each has to be found and zeroed by itself.
Octets ReturnLinkKeys(const Octets& first, const Octets& second) {
  return Cat({{0x04, 0x15, 0x2D, 0x02}, kAddress, first, kOtherAddress, second});
}

// What one call to Sent or Received is given; its borders need not be those of a packet.
struct Chunk {
  PacketDirection direction;
  Octets octets;
};

struct Expected {
  PacketDirection direction;
  Octets packet;
};

struct CaptureCase {
  const char* name;
  bool includeSecrets;
  std::vector<Chunk> chunks;   // fed in this order
  // In the order in which packets become complete, which may differ from the order in which they
  // began.
  std::vector<Expected> records;
};

// GoogleTest finds this by argument type and prints the case's name instead of the raw bytes of
// the struct.
void PrintTo(const CaptureCase& c, std::ostream* out) { *out << c.name; }

constexpr PacketDirection kSent = PacketDirection::Sent;
constexpr PacketDirection kReceived = PacketDirection::Received;

// The first case cuts an ACL length between its two octets and lets one chunk end a packet and
// begin the next. With both directions interleaved, the reset starts first but is recorded second,
// because the event is whole before the reset's last two octets arrive. In the shortened PIN reply
// the length 0x0A is 10: address 6, PIN length 1 and three digits. Zeroing must stop at the
// packet's end there, and the length octets stay as they were.
const CaptureCase kCases[] = {
    {"PacketSplitAcrossChunks",
     false,
     {{kReceived, {0x04}},
      {kReceived, {0x0E, 0x04, 0x01}},
      {kReceived, {0x03, 0x0C}},
      {kReceived, {0x00, 0x02, 0x2A, 0x20, 0x04}},
      {kReceived, {0x00, 0xAA}},
      {kReceived, {0xBB, 0xCC, 0xDD}}},
     {{kReceived, kResetComplete}, {kReceived, kAclData}}},
    {"AclLengthHasTwoOctets", false, {{kSent, Cat({kLongAclData, kReset})}}, {{kSent, kLongAclData}, {kSent, kReset}}},
    {"OctetsThatStartNoPacketAreSkipped",
     false,
     {{kReceived, Cat({{0xFF, 0x00, 0x33}, kResetComplete, {0x7F}, kDisconnectionComplete, {0x80}})}},
     {{kReceived, kResetComplete}, {kReceived, kDisconnectionComplete}}},
    {"EachDirectionIsFramedOnItsOwn",
     false,
     {{kSent, {0x01, 0x03}}, {kReceived, kResetComplete}, {kSent, {0x0C, 0x00}}},
     {{kReceived, kResetComplete}, {kSent, kReset}}},
    {"LinkKeyReplyIsZeroed", false, {{kSent, LinkKeyReply(kKey)}}, {{kSent, LinkKeyReply(kNoSecret)}}},
    {"PinReplyIsZeroed", false, {{kSent, PinReply(kPin)}}, {{kSent, PinReply(kNoSecret)}}},
    {"LinkKeyNotificationIsZeroed",
     false,
     {{kReceived, LinkKeyNotification(kKey)}},
     {{kReceived, LinkKeyNotification(kNoSecret)}}},
    {"ReturnedLinkKeysAreZeroed",
     false,
     {{kReceived, ReturnLinkKeys(kKey, kOtherKey)}},
     {{kReceived, ReturnLinkKeys(kNoSecret, kNoSecret)}}},
    // A PIN reply whose length says it ends three octets into the PIN.
    {"SecretCutShortIsZeroedAsFarAsItGoes",
     false,
     {{kSent, Cat({{0x01, 0x0D, 0x04, 0x0A}, kAddress, {0x04, '1', '2', '3'}})}},
     {{kSent, Cat({{0x01, 0x0D, 0x04, 0x0A}, kAddress, {0x04, 0, 0, 0}})}}},
    {"SecretsAreKeptWhenAskedFor",
     true,
     {{kSent, LinkKeyReply(kKey)},
      {kSent, PinReply(kPin)},
      {kReceived, LinkKeyNotification(kKey)},
      {kReceived, ReturnLinkKeys(kKey, kOtherKey)}},
     {{kSent, LinkKeyReply(kKey)},
      {kSent, PinReply(kPin)},
      {kReceived, LinkKeyNotification(kKey)},
      {kReceived, ReturnLinkKeys(kKey, kOtherKey)}}},
};

// Microseconds on the same scale as the file's timestamps. The cast rounds down, so a record made
// later within the same microsecond still isn't earlier than a value taken before it.
std::uint64_t NowFromYearZero() {
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  return testcapture::kUnixEpochFromYearZero +
         static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(now).count());
}

class CaptureFolder : public ::testing::Test {
 protected:
  // mkdtemp writes the final name over the X's, hence the modifiable string. A constructor can't
  // use fatal assertions, so failure leaves the folder empty and each test checks for that first.
  CaptureFolder() {
    std::string pattern = ::testing::TempDir() + "quenby-capture-XXXXXX";
    if (::mkdtemp(pattern.data()) != nullptr) folder = pattern;
  }
  ~CaptureFolder() override {
    // Without the check a failed set-up would pass an empty path to a recursive delete.
    if (!folder.empty()) std::filesystem::remove_all(folder);
  }
  std::string folder;
};

// Only the parameter interface is added: TestWithParam would bring in the Test base a second time,
// beside the one from the folder fixture.
class PacketCaptureTest : public CaptureFolder, public ::testing::WithParamInterface<CaptureCase> {};

TEST_P(PacketCaptureTest, RecordsWholePackets) {
  const CaptureCase& c = GetParam();
  ASSERT_FALSE(folder.empty());
  const std::string path = folder + "/capture.btsnoop";
  // Taken before opening and again after closing, so the two times enclose every record.
  const std::uint64_t before = NowFromYearZero();
  std::error_code error;
  std::unique_ptr<host::PacketCapture> capture = host::PacketCapture::Open(path, c.includeSecrets, error);
  ASSERT_TRUE(capture) << error.message();
  for (const Chunk& chunk : c.chunks) {
    if (chunk.direction == kSent) {
      capture->Sent(chunk.octets.data(), chunk.octets.size());
    } else {
      capture->Received(chunk.octets.data(), chunk.octets.size());
    }
  }
  // The result is true when something went wrong. The file is read back only after this.
  ASSERT_FALSE(capture->Close());
  const std::uint64_t after = NowFromYearZero();

  const testcapture::Capture file = testcapture::ReadCapture(path);
  ASSERT_TRUE(file.headerValid);
  ASSERT_TRUE(file.wellFormed);
  // Fatal, since the loop below indexes the file's records by the expected count.
  ASSERT_EQ(file.records.size(), c.records.size());
  for (std::size_t i = 0; i < c.records.size(); ++i) {
    SCOPED_TRACE("record " + std::to_string(i));
    const testcapture::Record& record = file.records[i];
    const Expected& expected = c.records[i];
    EXPECT_EQ(record.packet, expected.packet);
    // No packet may be stored shortened, not even one with zeroed octets.
    EXPECT_EQ(record.originalLength, record.packet.size());
    const std::uint32_t direction = expected.direction == kReceived ? testcapture::kFlagReceived : 0;
    // The packet's first octet decides: 0x02, ACL data, leaves the flag clear, and the other
    // packets used here set it. A received event thus has both flags, a sent reset only this one,
    // and sent ACL data neither.
    const std::uint32_t kind = expected.packet[0] == 0x02 ? 0 : testcapture::kFlagCommandOrEvent;
    EXPECT_EQ(record.flags, direction | kind);
    EXPECT_EQ(record.drops, 0u);
    EXPECT_GE(record.timestamp, before);
    EXPECT_LE(record.timestamp, after);
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, PacketCaptureTest, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

// A file already there (here world-readable, with old content) is emptied and narrowed to its
// owner, since a capture may hold secrets.
TEST_F(CaptureFolder, CaptureFileIsEmptiedAndReadableByItsOwnerOnly) {
  ASSERT_FALSE(folder.empty());
  const std::string path = folder + "/old.btsnoop";
  // The stream is a temporary, so the text is written and the file closed by the end of this
  // statement.
  std::ofstream(path) << "an older file";
  // Set explicitly, so the starting mode doesn't depend on the umask of the test run.
  ASSERT_EQ(::chmod(path.c_str(), 0644), 0);
  std::error_code error;
  std::unique_ptr<host::PacketCapture> capture = host::PacketCapture::Open(path, false, error);
  ASSERT_TRUE(capture) << error.message();
  ASSERT_FALSE(capture->Close());
  // The struct keyword is needed because a function has the same name.
  struct stat status {};
  ASSERT_EQ(::stat(path.c_str(), &status), 0);
  // The mask drops the file type bits and leaves the permissions.
  EXPECT_EQ(status.st_mode & 0777, 0600u);
  const testcapture::Capture file = testcapture::ReadCapture(path);
  // The header is there though no packet was ever captured, and none of the old text remains.
  EXPECT_TRUE(file.headerValid);
  EXPECT_TRUE(file.wellFormed);
  EXPECT_TRUE(file.records.empty());
}

TEST_F(CaptureFolder, EnvironmentNamesTheFolderAndTheNameTheFile) {
  ASSERT_FALSE(folder.empty());
  ::unsetenv(host::kCaptureFolderVariable);
  // With the variable unset the answer is an empty path. It is cleared first because the test run
  // itself may have it set.
  EXPECT_EQ(host::CaptureFileFromEnvironment("Quenby A"), "");
  // Neither level exists yet, so the missing parent has to be created too.
  const std::string captures = folder + "/captures/deeper";
  ASSERT_EQ(::setenv(host::kCaptureFolderVariable, captures.c_str(), 1), 0);
  // The slash and the space become underscores, while dots and hyphens stay. A slash left in would
  // name a further folder instead of being part of the file name.
  EXPECT_EQ(host::CaptureFileFromEnvironment("StackToStackTest.Inquiries/RunsItsFullLength-Quenby A"),
            captures + "/StackToStackTest.Inquiries_RunsItsFullLength-Quenby_A.btsnoop");
  EXPECT_TRUE(std::filesystem::is_directory(captures));
  ::unsetenv(host::kCaptureFolderVariable);
}

}  // namespace
