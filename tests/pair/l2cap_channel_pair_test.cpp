// L2CAP channels between two stacks on the in-memory controller pair.
#include <gtest/gtest.h>

#include "stack/hci/acl_links.h"
#include "stack/hci/hci_constants.h"
#include "tests/support/controller_pair.h"
#include "tests/support/l2cap_recorder.h"

namespace {

constexpr u16 kPsm = 0x1001;
constexpr u8 kPageScanRepetitionR1 = 0x01;

class L2capPair : public ControllerPairTest {
 protected:
  void SetUp() override {
    ControllerPairTest::SetUp();
    ASSERT_TRUE(pair.a.Enter([&] { return userA.Register(kPsm); }));
    ASSERT_TRUE(pair.b.Enter([&] { return userB.Register(kPsm); }));
  }
  void ConnectFromA(bool authentication = false, bool encryption = false) {
    const BD_ADDR to = pair.AddressOf(kSideB);
    pair.a.Enter([&] {
      L2CA_ConnectReq(kPsm, &to, 0, kPageScanRepetitionR1, 0, 0, 1, authentication, encryption, false);
    });
    ASSERT_TRUE(pair.Run());
  }
  L2capRecorder userA{pair.a.instance};
  L2capRecorder userB{pair.b.instance};
};

TEST_F(L2capPair, ChannelOpensCarriesDataBothWaysAndCloses) {
  ConnectFromA();
  ASSERT_EQ(userA.established.size(), 1u);
  ASSERT_EQ(userB.established.size(), 1u);
  const u16 lcidA = userA.LastChannel();
  const u16 lcidB = userB.LastChannel();
  EXPECT_EQ(lcidA, 0x0040);
  EXPECT_EQ(lcidB, 0x0040);
  for (std::size_t length : {std::size_t{1}, std::size_t{671}, std::size_t{672}}) {
    ASSERT_TRUE(pair.a.Enter([&] { return L2CA_WriteData(lcidA, PayloadBuffer(Pattern(length, 1), 7)); }));
    ASSERT_TRUE(pair.b.Enter([&] { return L2CA_WriteData(lcidB, PayloadBuffer(Pattern(length, 2), 8)); }));
    ASSERT_TRUE(pair.Run());
    EXPECT_EQ(userB.payloads[lcidB].back(), Pattern(length, 1));
    EXPECT_EQ(userA.payloads[lcidA].back(), Pattern(length, 2));
  }
  pair.b.Enter([&] { L2CA_DisconnectReq(lcidB); });
  ASSERT_TRUE(pair.Run());
  ASSERT_EQ(userA.disconnected.size(), 1u);
  EXPECT_EQ(userA.disconnected[0].reason, 0x13);
  ASSERT_EQ(userB.disconnected.size(), 1u);
  EXPECT_EQ(userB.disconnected[0].reason, 0x16);
  EXPECT_EQ(pair.HandleOf(kSideA), kNoHandle) << "the stack that closed the last channel takes the link down";
}

}  // namespace
