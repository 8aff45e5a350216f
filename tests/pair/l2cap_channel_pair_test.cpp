// L2CAP channels between two stacks on the in-memory controller pair: opening, data, closing
// from either side, the idle link, link loss, many cycles, and payloads longer than a controller
// buffer.
#include <ostream>
#include <string>

#include <gtest/gtest.h>

#include "stack/hci/acl_links.h"
#include "stack/hci/hci_constants.h"
#include "tests/pair/l2cap_pair_fixture.h"

namespace {

constexpr u8 kConnectionTimeout = 0x08;

class L2capPair : public L2capPairTest {};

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

class L2capPairCloser : public L2capPair, public ::testing::WithParamInterface<int> {};

// Whichever side closes, its user gets the answer and is told the channel went as asked, the
// other side's user that the peer ended it; nothing is left of the channel on either side, the
// link goes at once, and the next channel takes the first channel id again.
TEST_P(L2capPairCloser, ClosingSideIsAnsweredBothUsersAreToldAndNothingIsLeft) {
  const int closer = GetParam();
  const int other = 1 - closer;
  u16 lcid[2] = {};
  OpenChannel(&lcid[kSideA], &lcid[kSideB]);
  if (HasFatalFailure()) return;
  Close(closer, lcid[closer]);
  if (HasFatalFailure()) return;

  EXPECT_EQ(User(closer).disconnectCfm, std::vector<u16>{0});
  ASSERT_EQ(User(closer).disconnected.size(), 1u);
  EXPECT_EQ(User(closer).disconnected[0].lcid, lcid[closer]);
  EXPECT_EQ(User(closer).disconnected[0].reason, kReasonLocalDisconnect);
  EXPECT_TRUE(User(other).disconnectCfm.empty());
  ASSERT_EQ(User(other).disconnected.size(), 1u);
  EXPECT_EQ(User(other).disconnected[0].lcid, lcid[other]);
  EXPECT_EQ(User(other).disconnected[0].reason, kReasonPeerDisconnected);
  for (int side : {kSideA, kSideB}) {
    SCOPED_TRACE(side == kSideA ? "side A" : "side B");
    EXPECT_TRUE(User(side).noCon.empty());
    EXPECT_TRUE(Channels(side).empty());
    EXPECT_EQ(LinkRecord(side).state, 0) << "the link outlived its last channel";
    EXPECT_FALSE(Write(side, lcid[side], Pattern(4)));
  }

  u16 again[2] = {};
  OpenChannel(&again[kSideA], &again[kSideB]);
  EXPECT_EQ(again[kSideA], kL2FirstDynamicChannel);
  EXPECT_EQ(again[kSideB], kL2FirstDynamicChannel);
}

INSTANTIATE_TEST_SUITE_P(Closers, L2capPairCloser, ::testing::Values(kSideA, kSideB),
                         [](const auto& info) { return std::string(info.param == kSideA ? "ByA" : "ByB"); });

// A peer that closes its channel but keeps the link (B's controller here leaves B's Disconnect
// undone): A takes the unused link down itself, 10 s after its last channel went.
TEST_F(L2capPair, IdleLinkGoesTenSecondsAfterThePeerClosedTheLastChannel) {
  u16 lcidA = 0, lcidB = 0;
  OpenChannel(&lcidA, &lcidB);
  if (HasFatalFailure()) return;
  pair.LeaveUnanswered(kSideB, kOpDisconnect);
  Close(kSideB, lcidB);
  if (HasFatalFailure()) return;
  ASSERT_EQ(userA.disconnected.size(), 1u);
  EXPECT_TRUE(Channels(kSideA).empty());

  pair.AdvanceMs(kIdleLinkSeconds * 1000 - 1000);
  EXPECT_NE(pair.HandleOf(kSideA), kNoHandle) << "the link went before its idle time";
  EXPECT_EQ(LinkRecord(kSideA).state, LinkOpen);
  EXPECT_EQ(CommandsSent(kSideA, kOpDisconnect), 0);

  pair.AdvanceMs(1000);
  EXPECT_EQ(CommandsSent(kSideA, kOpDisconnect), 1);
  EXPECT_EQ(pair.HandleOf(kSideA), kNoHandle) << "the idle link stayed up";
  EXPECT_EQ(LinkRecord(kSideA).state, 0);
  EXPECT_EQ(LinkRecord(kSideB).state, 0);
}

// The link is lost under an open channel and one that still waits for B's user: every channel
// goes on both sides with the reason its controller gave, and both stacks are back where they
// were before the first channel: memory, link table, controller buffers.
TEST_F(L2capPair, LinkLossRemovesEveryChannelOnBothSidesAndFreesEverything) {
  const std::size_t heldBefore[2] = {HeldAllocations(kSideA), HeldAllocations(kSideB)};
  u16 lcidA = 0, lcidB = 0;
  OpenChannel(&lcidA, &lcidB);
  if (HasFatalFailure()) return;
  pair.b.acceptAnswer = kHostAnswerPending;
  ConnectFromA();
  ASSERT_EQ(Channels(kSideA).size(), 2u);
  ASSERT_EQ(Channels(kSideB).size(), 2u);
  const u16 waitingB = Channels(kSideB)[1].lcid;
  // Data under way when the link goes.
  ASSERT_TRUE(Write(kSideA, lcidA, Pattern(600)));

  ASSERT_TRUE(pair.DropLink(kSideA, kStatusLmpResponseTimeout));
  ASSERT_TRUE(pair.Run());
  EXPECT_GT(pair.CountersOf(kSideA).aclDroppedOnClosedLinks, 0) << "no data was under way";

  ASSERT_EQ(userA.disconnected.size(), 1u);
  EXPECT_EQ(userA.disconnected[0].lcid, lcidA);
  EXPECT_EQ(userA.disconnected[0].reason, kStatusLmpResponseTimeout);
  ASSERT_EQ(userA.noCon.size(), 1u) << "the waiting request of A's user";
  EXPECT_TRUE(SameAddress(userA.noCon[0].address, AddressB()));
  EXPECT_EQ(userA.noCon[0].reason, kStatusLmpResponseTimeout);
  ASSERT_EQ(userB.disconnected.size(), 2u);
  EXPECT_EQ(userB.disconnected[0].lcid, lcidB);
  EXPECT_EQ(userB.disconnected[0].reason, kConnectionTimeout);
  EXPECT_EQ(userB.disconnected[1].lcid, waitingB);
  EXPECT_EQ(userB.disconnected[1].reason, kConnectionTimeout);
  EXPECT_TRUE(userB.noCon.empty());

  for (int side : {kSideA, kSideB}) {
    SCOPED_TRACE(side == kSideA ? "side A" : "side B");
    EXPECT_TRUE(Channels(side).empty());
    EXPECT_EQ(LinkRecord(side).state, 0);
    pair.Host(side).Enter([&] {
      EXPECT_EQ(NbrOfOpenACL(), 0);
      EXPECT_EQ(L2TellFreeACLBuffers(), pair.SettingsOf(side).aclCount);
    });
    EXPECT_EQ(HeldAllocations(side), heldBefore[side]);
  }
  // Nothing of the old link acts later: no timer ends a channel of the next one.
  pair.AdvanceMs(kSecurityWaitSeconds * 1000);
  EXPECT_EQ(userB.disconnected.size(), 2u);
  pair.b.acceptAnswer = kHostAnswerNow;
  OpenChannel(&lcidA, &lcidB);
  if (HasFatalFailure()) return;
  ExpectDataFlows(lcidA, lcidB);
}

// Opening, using and closing a channel a thousand times leaks nothing on either side: the stack
// holds what it held before, and its spare timer elements stop growing after the first cycle.
TEST_F(L2capPair, ThousandChannelCyclesLeaveMemoryWhereItStarted) {
  constexpr int kCycles = 1000;
  for (int side : {kSideA, kSideB}) {
    pair.SettingsOf(side).keepEventLog = false;
    pair.SettingsOf(side).keepAclLog = false;
  }
  userA.keepPayloads = false;
  userB.keepPayloads = false;
  const std::size_t heldBefore[2] = {HeldAllocations(kSideA), HeldAllocations(kSideB)};
  std::size_t liveAfterFirst[2] = {};
  for (int cycle = 0; cycle < kCycles; ++cycle) {
    u16 lcidA = 0, lcidB = 0;
    ConnectFromA();
    ASSERT_EQ(userA.established.size(), static_cast<std::size_t>(cycle + 1)) << "cycle " << cycle;
    ASSERT_EQ(userB.established.size(), static_cast<std::size_t>(cycle + 1)) << "cycle " << cycle;
    lcidA = userA.LastChannel();
    lcidB = userB.LastChannel();
    ASSERT_TRUE(Write(kSideA, lcidA, Pattern(64, static_cast<u8>(cycle))));
    ASSERT_TRUE(Write(kSideB, lcidB, Pattern(32, static_cast<u8>(cycle))));
    ASSERT_TRUE(pair.Run());
    Close(cycle % 2 == 0 ? kSideA : kSideB, cycle % 2 == 0 ? lcidA : lcidB);
    ASSERT_EQ(pair.HandleOf(kSideA), kNoHandle) << "cycle " << cycle;
    if (cycle == 0) {
      liveAfterFirst[kSideA] = pair.a.LiveAllocations();
      liveAfterFirst[kSideB] = pair.b.LiveAllocations();
    }
  }
  EXPECT_EQ(userB.payloadCount, static_cast<std::size_t>(kCycles));
  EXPECT_EQ(userA.payloadCount, static_cast<std::size_t>(kCycles));
  EXPECT_TRUE(userA.noCon.empty());
  for (int side : {kSideA, kSideB}) {
    SCOPED_TRACE(side == kSideA ? "side A" : "side B");
    EXPECT_EQ(HeldAllocations(side), heldBefore[side]);
    EXPECT_EQ(pair.Host(side).LiveAllocations(), liveAfterFirst[side]);
  }
}

// B takes payloads of 1013 octets on its PSM and says so; A sends one in pieces of its
// controller's buffer size and B's user gets it whole. A payload longer than B takes is
// refused by A's stack, and the caller keeps the buffer.
TEST_F(L2capPair, PayloadLongerThanAControllerBufferArrivesWholeUpToThePeersMtu) {
  constexpr u16 kReceiveMtu = 1013;
  ASSERT_TRUE(pair.b.Enter([] { return L2SetReceiveMtu(kPsm, kReceiveMtu); }));
  u16 lcidA = 0, lcidB = 0;
  OpenChannel(&lcidA, &lcidB);
  if (HasFatalFailure()) return;

  const u16 bufferSize = pair.SettingsOf(kSideA).aclLength;
  const int deliveredBefore = pair.CountersOf(kSideB).aclPacketsDelivered;
  const std::vector<u8> payload = Pattern(kReceiveMtu, 3);
  ASSERT_TRUE(Write(kSideA, lcidA, payload));
  ASSERT_TRUE(pair.Run());
  ASSERT_EQ(userB.payloads[lcidB].size(), 1u);
  EXPECT_EQ(userB.payloads[lcidB][0], payload);
  // The frame (4 octets of header and the payload) went in full buffers and a last piece; the
  // pair counts any packet longer than a buffer as a host fault.
  const int pieces = (kReceiveMtu + 4 + bufferSize - 1) / bufferSize;
  EXPECT_GT(pieces, 1);
  EXPECT_EQ(pair.CountersOf(kSideB).aclPacketsDelivered - deliveredBefore, pieces);

  EXPECT_FALSE(Write(kSideA, lcidA, Pattern(kReceiveMtu + 1)));
  EXPECT_EQ(LastError(kSideA), kL2ErrorWriteRefused);
  // A kept the default receive MTU, so B may send it no more than that.
  EXPECT_FALSE(Write(kSideB, lcidB, Pattern(kL2DefaultMtu + 1)));
  EXPECT_EQ(LastError(kSideB), kL2ErrorWriteRefused);
  ASSERT_TRUE(pair.Run());
  EXPECT_EQ(userB.payloads[lcidB].size(), 1u);
  EXPECT_TRUE(userA.payloads[lcidA].empty());
  ExpectDataFlows(lcidA, lcidB);
}

}  // namespace
