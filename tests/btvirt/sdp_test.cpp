// Service discovery between two stacks on the emulated radio: B publishes serial port and
// dial-up records in its database, A's client asks B's server and hands the descriptions to
// its caller; a search for a class B does not offer finds nothing; a record B removes is no
// longer found. A takes SDP payloads of at most 48 octets, so B's attribute answers come in
// several parts joined by continuation states.
#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include "stack/core/uuid_helpers.h"
#include "stack/l2cap/l2cap.h"
#include "stack/sdp/sdp_client.h"
#include "stack/sdp/sdp_database.h"
#include "stack/sdp/sdp_profile_records.h"
#include "stack/sdp/sdp_server.h"
#include "tests/btvirt/btvirt_stack.h"
#include "tests/btvirt/two_stacks_fixture.h"

namespace {

constexpr u16 kPsmSdpChannel = 0x0001;
constexpr u16 kSmallMtu = 48;
constexpr u8 kSerialChannel = 3;
constexpr u8 kDialUpChannel = 4;
constexpr std::chrono::milliseconds kQueryBound{20000};

// What A's caller was told; written inside stack A (the callbacks carry no context).
struct Found {
  std::string name;
  u8 serviceClass[16];
  u32 protocol;
  u8 channel;
  u16 psm;
};
struct QueryRecord {
  std::vector<Found> results;
  int finals = 0;
  u16 finalReason = 0xFFFF;
};
QueryRecord* current = nullptr;

void OnResult(const TServiceDescription* d) {
  Found f{d->serviceName != nullptr ? d->serviceName : "", {}, d->protocol, d->channel, d->psm};
  std::memcpy(f.serviceClass, d->serviceClass, 16);
  current->results.push_back(f);
}
void OnFinal(const TServiceDescription*, u16 reason) {
  current->finals++;
  current->finalReason = reason;
}

std::array<u8, 16> Uuid16(u16 value) {
  const u8 octets[2] = {static_cast<u8>(value >> 8), static_cast<u8>(value & 0xFF)};
  std::array<u8, 16> uuid{};
  UUID16to128(uuid.data(), octets);
  return uuid;
}

class SdpBtvirtTest : public TwoStacksTest<BtvirtStack> {
 protected:
  void SetUp() override {
    TwoStacksTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    ASSERT_TRUE(a->Enter([] { return L2SetReceiveMtu(kPsmSdpChannel, kSmallMtu); }));
    serialHandle = b->Enter([] { return AddSDPbyUUID(nullptr, kSerialChannel, "COM serial"); });
    const std::array<u8, 16> dun = Uuid16(0x1103);
    dialUpHandle = b->Enter([&] { return AddSDPbyUUID(dun.data(), kDialUpChannel, "Dial-up"); });
    ASSERT_NE(serialHandle, 0u);
    ASSERT_NE(dialUpHandle, 0u);
  }
  void TearDown() override {
    TwoStacksTest::TearDown();
    current = nullptr;
  }

  // Runs one query of A's client against B in `mode`; false when it did not end in time.
  bool Query(u8 mode, const u8* uuid, QueryRecord* record) {
    current = record;
    a->Enter([&] {
      SdpSetClientMode(mode);
      SDPAsk4Service(&addressB, uuid, false, OnResult, OnFinal);
    });
    return a->WaitInside([&] { return record->finals > 0; }, kQueryBound);
  }
  static const Found* Named(const QueryRecord& r, const std::string& name) {
    for (const Found& f : r.results) {
      if (f.name == name) return &f;
    }
    return nullptr;
  }

  u32 serialHandle = 0;
  u32 dialUpHandle = 0;
};

class SdpBtvirtModes : public SdpBtvirtTest, public ::testing::WithParamInterface<u8> {};

TEST_P(SdpBtvirtModes, FindsBothRecordsWithTheirChannelsAndNames) {
  QueryRecord r;
  ASSERT_TRUE(Query(GetParam(), nullptr, &r)) << "the query did not end";
  EXPECT_EQ(r.finals, 1);
  EXPECT_EQ(r.finalReason, 0);
  ASSERT_EQ(r.results.size(), 2u);
  const Found* serial = Named(r, "COM serial");
  const Found* dialUp = Named(r, "Dial-up");
  ASSERT_NE(serial, nullptr);
  ASSERT_NE(dialUp, nullptr);
  EXPECT_EQ(serial->protocol, kSdpProtocolRFCOMM);
  EXPECT_EQ(serial->channel, kSerialChannel);
  EXPECT_EQ(serial->psm, 3);
  EXPECT_EQ(std::memcmp(serial->serviceClass, Uuid16(0x1101).data(), 16), 0);
  EXPECT_EQ(dialUp->channel, kDialUpChannel);
  EXPECT_EQ(std::memcmp(dialUp->serviceClass, Uuid16(0x1103).data(), 16), 0);
}

std::string ModeName(const ::testing::TestParamInfo<u8>& info) {
  switch (info.param) {
    case kSdpModeNormal:
      return "Normal";
    case kSdpModeSearchAttrLong:
      return "SearchAttributesLong";
    default:
      return "SearchAttributesShort";
  }
}

INSTANTIATE_TEST_SUITE_P(Modes, SdpBtvirtModes,
                         ::testing::Values(kSdpModeNormal, kSdpModeSearchAttrLong, kSdpModeSearchAttrShort), ModeName);

// A device that lists services by browsing asks for the public browse root.
TEST_F(SdpBtvirtTest, BrowsingThePublicRootFindsBothRecords) {
  const std::array<u8, 16> publicRoot = Uuid16(0x1002);
  QueryRecord r;
  ASSERT_TRUE(Query(kSdpModeSearchAttrShort, publicRoot.data(), &r)) << "the query did not end";
  EXPECT_EQ(r.finalReason, 0);
  EXPECT_EQ(r.results.size(), 2u);
  EXPECT_NE(Named(r, "COM serial"), nullptr);
  EXPECT_NE(Named(r, "Dial-up"), nullptr);
}

TEST_F(SdpBtvirtTest, SearchForAClassNotOfferedFindsNothing) {
  const std::array<u8, 16> fax = Uuid16(0x1111);
  QueryRecord r;
  ASSERT_TRUE(Query(kSdpModeSearchAttrShort, fax.data(), &r));
  EXPECT_TRUE(r.results.empty());
  EXPECT_EQ(r.finals, 1);
  EXPECT_EQ(r.finalReason, 0);
}

TEST_F(SdpBtvirtTest, RemovedRecordIsNoLongerFound) {
  const std::array<u8, 16> dun = Uuid16(0x1103);
  QueryRecord before;
  ASSERT_TRUE(Query(kSdpModeSearchAttrShort, dun.data(), &before));
  ASSERT_EQ(before.results.size(), 1u);
  ASSERT_TRUE(b->Enter([&] { return SdDeleteSR(dialUpHandle); }));
  QueryRecord after;
  ASSERT_TRUE(Query(kSdpModeSearchAttrShort, dun.data(), &after));
  EXPECT_TRUE(after.results.empty());
  QueryRecord all;
  ASSERT_TRUE(Query(kSdpModeNormal, nullptr, &all));
  ASSERT_EQ(all.results.size(), 1u);
  EXPECT_EQ(all.results[0].name, "COM serial");
}

}  // namespace
