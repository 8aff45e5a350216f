// The local channel ids: the dynamic range, lowest free first, and its end.
#include <memory>

#include <gtest/gtest.h>

#include "stack/l2cap/l2cap_channel_ids.h"

namespace {

class L2capChannelIds : public ::testing::Test {
 protected:
  void SetUp() override { L2ClearChannelIds(*ids); }
  u16 Take() { return L2TakeChannelId(*ids); }
  std::unique_ptr<TL2ChannelIds> ids = std::make_unique<TL2ChannelIds>();
};

TEST_F(L2capChannelIds, LowestFreeIdOfTheDynamicRangeIsTakenFirst) {
  for (u16 expected = 0x0040; expected < 0x0100; ++expected) ASSERT_EQ(Take(), expected);
  // Given back across word boundaries, taken again lowest first.
  for (u16 id : {u16{0x00C1}, u16{0x0045}, u16{0x007F}, u16{0x0080}}) L2GiveBackChannelId(*ids, id);
  EXPECT_EQ(Take(), 0x0045);
  EXPECT_EQ(Take(), 0x007F);
  EXPECT_EQ(Take(), 0x0080);
  EXPECT_EQ(Take(), 0x00C1);
  EXPECT_EQ(Take(), 0x0100);
}

TEST_F(L2capChannelIds, EveryIdUpTo0xFFFFIsHandedOutOnceAndThenNone) {
  for (unsigned expected = 0x0040; expected <= 0xFFFF; ++expected) ASSERT_EQ(Take(), expected);
  EXPECT_EQ(Take(), 0) << "the range is used up";
  L2GiveBackChannelId(*ids, 0x0001);  // a fixed channel's id is never handed out
  EXPECT_EQ(Take(), 0);
  L2GiveBackChannelId(*ids, 0xFFFF);
  L2GiveBackChannelId(*ids, 0x1234);
  EXPECT_EQ(Take(), 0x1234);
  EXPECT_EQ(Take(), 0xFFFF);
  EXPECT_EQ(Take(), 0);
  L2ClearChannelIds(*ids);
  EXPECT_EQ(Take(), 0x0040);
}

}  // namespace
