// Link keys: kept in the store under the service key's Security subkey, one key per pair of
// local and remote address, read and written on the registry thread.
#include <gtest/gtest.h>

#include <algorithm>

#include <array>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "stack/hci/hci_constants.h"
#include "tests/driver/host_fixture.h"
#include "tests/platform/serial_peer.h"

namespace driver_test {
namespace {

using Octets = std::vector<std::uint8_t>;

constexpr std::array<u8, 16> kKey{0x10, 0x21, 0x32, 0x43, 0x54, 0x65, 0x76, 0x87,
                                  0x98, 0xA9, 0xBA, 0xCB, 0xDC, 0xED, 0xFE, 0x0F};

class LinkKeyTest : public DriverHostTest {
 protected:
  void SetUp() override {
    DriverHostTest::SetUp();
    if (HasFatalFailure()) return;
    host->StartRegistryThread();
  }
  // The key of the pair kLocal and kRemote, as people read their addresses.
  static registry::KeyPath PairKey() {
    return Machine(kServiceKeyInMachine + "\\Security\\00-11-22-33-44-55\\66-77-88-99-AA-BB");
  }
  registry::Status StoredKey(Octets& data) {
    registry::Value value;
    const registry::Status status = store_->GetValue(PairKey(), "LinkKey", value);
    EXPECT_TRUE(status != registry::Status::Success || value.type == registry::ValueType::Binary);
    data = value.data;
    return status;
  }
  void Notify(const BD_ADDR& remote) {
    Inside([&] { host->HsLinkKeyNotification(&remote, kKey.data(), 0); });
  }
  int ProvideLinkKey(const BD_ADDR& remote) {
    u8 out[16] = {};
    return Inside([&] { return host->HsProvideLinkKey(&remote, out); });
  }
  // Holds the registry thread in the next request it takes, until the test ends or lets it go.
  void HoldRegistryThread() {
    host->Registry()->beforeEachRequest = [this, go = release.get_future().share()] {
      held.Record([&] { holding = true; });
      go.wait();
    };
  }
  bool RegistryThreadHeld() { return held.WaitUntil([&] { return holding; }); }
  void TearDown() override {
    release.set_value();  // a held thread would keep the host from stopping
    DriverHostTest::TearDown();
  }
  std::promise<void> release;
  testwait::Notifier held;
  bool holding = false;
};

TEST_F(LinkKeyTest, NotificationStoresTheKeyUnderLocalThenRemoteAddressAndInvalidateRemovesIt) {
  SetLocalAddress(kLocal);
  Notify(kRemote);
  FinishRegistryWork();
  Octets stored;
  ASSERT_EQ(StoredKey(stored), registry::Status::Success);
  EXPECT_EQ(stored, Octets(kKey.begin(), kKey.end()));

  Inside([&] { host->HsInvalidateLinkKey(&kRemote); });
  FinishRegistryWork();
  EXPECT_EQ(StoredKey(stored), registry::Status::NotFound);
}

TEST_F(LinkKeyTest, UnknownLocalAddressStoresAndRemovesNothing) {
  // A key stored under the address the stack uses for "unknown" must not be mistaken for ours.
  const registry::KeyPath unknownPair =
      Machine(kServiceKeyInMachine + "\\Security\\FF-FF-FF-FF-FF-FF\\66-77-88-99-AA-BB");
  ASSERT_EQ(store_->CreateKey(unknownPair), registry::Status::Success);
  ASSERT_EQ(store_->SetBinary(unknownPair, "LinkKey", Octets(16, 0xEE)), registry::Status::Success);

  Notify(kRemote);
  Inside([&] { host->HsInvalidateLinkKey(&kRemote); });
  FinishRegistryWork();

  std::vector<std::string> locals;
  ASSERT_EQ(store_->EnumerateSubkeys(Machine(kServiceKeyInMachine + "\\Security"), locals), registry::Status::Success);
  EXPECT_EQ(locals, std::vector<std::string>{"FF-FF-FF-FF-FF-FF"});
  registry::Value value;
  ASSERT_EQ(store_->GetValue(unknownPair, "LinkKey", value), registry::Status::Success);
  EXPECT_EQ(value.data, Octets(16, 0xEE));
}

TEST_F(LinkKeyTest, WithoutRegistryThreadThereIsNoKey) {
  SetLocalAddress(kLocal);
  host->StopRegistryThread();
  EXPECT_EQ(ProvideLinkKey(kRemote), kHostAnswerNo);
  Notify(kRemote);  // nowhere to go: dropped
  registry::Value value;
  EXPECT_EQ(store_->GetValue(PairKey(), "LinkKey", value), registry::Status::NotFound);
}

TEST_F(LinkKeyTest, ReadRefusedByAFullQueueIsAnsweredWithNoKeyAtOnce) {
  SetLocalAddress(kLocal);
  HoldRegistryThread();
  ASSERT_EQ(ProvideLinkKey(kRemote), kHostAnswerPending);
  ASSERT_TRUE(RegistryThreadHeld());
  for (std::size_t i = 0; i < driver::ThreadRegistry::kFifoSize; ++i) {
    ASSERT_TRUE(host->Registry()->DeleteValue(kServiceKey, "none")) << i;
  }
  EXPECT_EQ(ProvideLinkKey(kRemote), kHostAnswerNo);
}

// With the stack running on a port, the answer reaches the controller from the registry
// thread: a reply with the key when exactly 16 octets are stored, a negative reply otherwise.
struct StoredLinkKeyCase {
  const char* name;
  std::optional<std::size_t> storedLength;  // none: no value
  // The local address the key is stored under; the local address is known only when it is
  // kLocal's.
  const char* storedUnderLocal;
  bool keyReturned;
};

void PrintTo(const StoredLinkKeyCase& c, std::ostream* out) { *out << c.name; }

class LinkKeyAnswerTest : public LinkKeyTest, public ::testing::WithParamInterface<StoredLinkKeyCase> {
 protected:
  void SetUp() override {
    LinkKeyTest::SetUp();
    if (HasFatalFailure()) return;
    peer = testpeer::MakePeer(testpeer::Kind::Pty);
    ASSERT_FALSE(host->Open(peer->Endpoint()));
    ASSERT_TRUE(peer->Connected());
  }
  // The command as it crosses the port: indicator, opcode, length, the remote address with its
  // least significant octet first, and the key.
  static Octets Command(u16 opcode, const Octets& key) {
    // Sized first and filled in place: growing a short vector by insertion trips a false
    // array-bounds warning of the optimiser.
    Octets command(4 + 6 + key.size());
    command[0] = kIndicatorCommand;
    command[1] = static_cast<u8>(opcode & 0xFF);
    command[2] = static_cast<u8>(opcode >> 8);
    command[3] = static_cast<u8>(6 + key.size());
    std::copy(kRemote.octet, kRemote.octet + 6, command.begin() + 4);
    std::copy(key.begin(), key.end(), command.begin() + 10);
    return command;
  }
  std::unique_ptr<testpeer::SerialPeer> peer;
};

TEST_P(LinkKeyAnswerTest, AnswerFollowsTheStoredKey) {
  const StoredLinkKeyCase& c = GetParam();
  const bool localKnown = std::string(c.storedUnderLocal) == "00-11-22-33-44-55";
  const Octets stored(c.storedLength.value_or(0), 0x5A);
  if (c.storedLength) {
    const registry::KeyPath pair =
        Machine(kServiceKeyInMachine + "\\Security\\" + c.storedUnderLocal + "\\66-77-88-99-AA-BB");
    ASSERT_EQ(store_->CreateKey(pair), registry::Status::Success);
    ASSERT_EQ(store_->SetBinary(pair, "LinkKey", stored), registry::Status::Success);
  }
  host->Start();
  ASSERT_EQ(peer->Read(4), (Octets{kIndicatorCommand, kOpReset & 0xFF, kOpReset >> 8, 0x00})) << "the stack's reset";
  if (localKnown) SetLocalAddress(kLocal);
  ASSERT_EQ(ProvideLinkKey(kRemote), kHostAnswerPending);
  EXPECT_TRUE(peer->ReadUntil(c.keyReturned ? Command(kOpLinkKeyRequestReply, stored)
                                            : Command(kOpLinkKeyRequestNegReply, {})));
}

INSTANTIATE_TEST_SUITE_P(
    Stored, LinkKeyAnswerTest,
    ::testing::Values(
        StoredLinkKeyCase{"SixteenOctets", 16, "00-11-22-33-44-55", true},
        StoredLinkKeyCase{"FifteenOctets", 15, "00-11-22-33-44-55", false},
        StoredLinkKeyCase{"SeventeenOctets", 17, "00-11-22-33-44-55", false},
        StoredLinkKeyCase{"NoValue", std::nullopt, "00-11-22-33-44-55", false},
        StoredLinkKeyCase{"LocalAddressUnknown", 16, "FF-FF-FF-FF-FF-FF", false}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace driver_test
