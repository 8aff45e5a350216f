// L2CAP channels between two stacks over the emulated radio, a controller we did not write:
// opening, configuring a non-default MTU, payloads fragmented into the controller's small ACL
// buffers and reassembled, closing from either side, and a refused PSM.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "stack/core/stack_frame.h"
#include "stack/l2cap/l2cap.h"
#include "stack/l2cap/l2cap_signalling.h"  // the configuration results; needs l2cap.h first
#include "tests/btvirt/l2cap_btvirt_fixture.h"

namespace {

using Payloads = std::vector<std::vector<u8>>;

constexpr u16 kUnregisteredPsm = 0x1003;
// The users' reasons for a channel that went.
constexpr int kClosedHere = 0x16;
constexpr int kClosedByPeer = 0x13;
constexpr int kRefusedPsm = 0x1002;

// 1, MTU - 1 and MTU octets, each with its own pattern.
Payloads PayloadsUpTo(u16 mtu, u8 seed) {
  return {Pattern(1, seed), Pattern(mtu - 1u, static_cast<u8>(seed + 1)), Pattern(mtu, static_cast<u8>(seed + 2))};
}

// Writes the payloads one after another without waiting; true when the stack took them all.
bool WriteAll(SecurityHostStack& stack, u16 lcid, const Payloads& payloads) {
  return stack.Enter([&] {
    u8 tag = 1;
    for (const std::vector<u8>& payload : payloads) {
      TStackBuffer* buffer = PayloadBuffer(payload, tag++);
      if (buffer == nullptr || !L2CA_WriteData(lcid, buffer)) {
        if (buffer != nullptr) TlFreeBuf(buffer);
        return false;
      }
    }
    return true;
  });
}

// Whether the stack refuses a payload one octet longer than `peerMtu` (and keeps it whole for
// the caller, who frees it).
bool RefusesOneOctetMore(SecurityHostStack& stack, u16 lcid, u16 peerMtu) {
  return stack.Enter([&] {
    TStackBuffer* buffer = PayloadBuffer(Pattern(peerMtu + 1u));
    const bool taken = L2CA_WriteData(lcid, buffer);
    if (!taken) TlFreeBuf(buffer);
    return !taken && MiGetLastError() == kL2ErrorWriteRefused;
  });
}

// The tags of the payloads whose last piece the writer was told had gone, in order (the
// leading pieces are reported with tag 0).
std::vector<u16> PayloadsGone(const L2capRecorder& user, u16 lcid) {
  std::vector<u16> tags;
  for (const auto& [channel, tag] : user.packetsDone) {
    if (channel == lcid && tag != 0) tags.push_back(tag);
  }
  return tags;
}

struct CloseCase {
  const char* label;
  bool closedByA;
};

class L2capChannelTest : public L2capBtvirtTest, public ::testing::WithParamInterface<CloseCase> {};

TEST_P(L2capChannelTest, OpensCarriesFragmentedPayloadsBothWaysAndCloses) {
  ConnectFromA(kPsm);
  ASSERT_TRUE(WaitEstablished()) << "the channel did not open";
  const u16 lcidA = a->Enter([&] { return userA->LastChannel(); });
  const u16 lcidB = b->Enter([&] { return userB->LastChannel(); });
  a->Enter([&] {
    EXPECT_TRUE(SameAddress(userA->established[0].address, addressB));
    EXPECT_EQ(userA->established[0].psm, kPsm);
    EXPECT_EQ(userA->configCfm, std::vector<u16>{kConfigSuccess});
  });
  b->Enter([&] {
    EXPECT_TRUE(SameAddress(userB->established[0].address, addressA));
    EXPECT_EQ(userB->configCfm, std::vector<u16>{kConfigSuccess});
  });
  // The policy was asked about the incoming channel only.
  EXPECT_EQ(a->notifier.Read([&] { return a->acceptQuestions.size(); }), 0u);
  EXPECT_EQ(b->notifier.Read([&] { return b->acceptQuestions.size(); }), 1u);

  // B announced 1013, A nothing (the default 672): each side writes up to what the other takes.
  EXPECT_TRUE(RefusesOneOctetMore(*a, lcidA, kReceiveMtuB));
  EXPECT_TRUE(RefusesOneOctetMore(*b, lcidB, kL2DefaultMtu));
  // Every payload but the shortest needs several of the controller's ACL packets.
  const u16 aclBuffer = a->Enter([] { return TellACLBufferSize(); });
  ASSERT_GT(aclBuffer, 0);
  ASSERT_LT(aclBuffer, kL2DefaultMtu - 1);

  const Payloads toB = PayloadsUpTo(kReceiveMtuB, 0x10);
  const Payloads toA = PayloadsUpTo(kL2DefaultMtu, 0x80);
  ASSERT_TRUE(WriteAll(*a, lcidA, toB));
  ASSERT_TRUE(WriteAll(*b, lcidB, toA));
  ASSERT_TRUE(b->WaitInside([&] { return userB->payloadCount >= toB.size(); }, kBound));
  ASSERT_TRUE(a->WaitInside([&] { return userA->payloadCount >= toA.size(); }, kBound));
  b->Enter([&] { EXPECT_EQ(userB->payloads[lcidB], toB) << "B did not get A's payloads whole and in order"; });
  a->Enter([&] { EXPECT_EQ(userA->payloads[lcidA], toA) << "A did not get B's payloads whole and in order"; });
  // Each writer is told once per payload, in order, when its last piece has gone.
  const std::vector<u16> allGone = {1, 2, 3};
  EXPECT_TRUE(a->WaitInside([&] { return PayloadsGone(*userA, lcidA) == allGone; }, kBound));
  EXPECT_TRUE(b->WaitInside([&] { return PayloadsGone(*userB, lcidB) == allGone; }, kBound));

  const CloseCase c = GetParam();
  SecurityHostStack& closer = c.closedByA ? *a : *b;
  SecurityHostStack& other = c.closedByA ? *b : *a;
  L2capRecorder& closerUser = c.closedByA ? *userA : *userB;
  L2capRecorder& otherUser = c.closedByA ? *userB : *userA;
  const u16 closerLcid = c.closedByA ? lcidA : lcidB;
  const u16 otherLcid = c.closedByA ? lcidB : lcidA;
  closer.Enter([&] { L2CA_DisconnectReq(closerLcid); });
  ASSERT_TRUE(closer.WaitInside([&] { return !closerUser.disconnected.empty(); }, kBound));
  ASSERT_TRUE(other.WaitInside([&] { return !otherUser.disconnected.empty(); }, kBound));
  closer.Enter([&] {
    ASSERT_EQ(closerUser.disconnected.size(), 1u);
    EXPECT_EQ(closerUser.disconnected[0].lcid, closerLcid);
    EXPECT_EQ(closerUser.disconnected[0].reason, kClosedHere);
    EXPECT_EQ(closerUser.disconnectCfm, std::vector<u16>{0});
  });
  other.Enter([&] {
    ASSERT_EQ(otherUser.disconnected.size(), 1u);
    EXPECT_EQ(otherUser.disconnected[0].lcid, otherLcid);
    EXPECT_EQ(otherUser.disconnected[0].reason, kClosedByPeer);
    EXPECT_TRUE(otherUser.disconnectCfm.empty());
  });
  // The closer's last channel has gone: it takes the link down at once.
  EXPECT_TRUE(WaitLinksGone());
}

INSTANTIATE_TEST_SUITE_P(Closers, L2capChannelTest,
                         ::testing::Values(CloseCase{"ClosedByInitiator", true}, CloseCase{"ClosedByAcceptor", false}),
                         [](const auto& info) { return std::string(info.param.label); });

using L2capPsmTest = L2capBtvirtTest;

TEST_F(L2capPsmTest, ChannelToAnUnregisteredPsmIsRefused) {
  ASSERT_TRUE(a->Enter([&] { return userA->Register(kUnregisteredPsm); }));
  ConnectFromA(kUnregisteredPsm);
  ASSERT_TRUE(a->WaitInside([&] { return !userA->noCon.empty(); }, kBound)) << "A's user was never told";
  a->Enter([&] {
    ASSERT_EQ(userA->noCon.size(), 1u);
    EXPECT_TRUE(SameAddress(userA->noCon[0].address, addressB));
    EXPECT_EQ(userA->noCon[0].reason, kRefusedPsm);
    EXPECT_TRUE(userA->established.empty());
  });
  b->Enter([&] { EXPECT_TRUE(userB->established.empty() && userB->disconnected.empty()); });
  EXPECT_EQ(b->notifier.Read([&] { return b->acceptQuestions.size(); }), 0u) << "B has no service to ask about";
  // The refused channel was the link's only use: A takes it down at once.
  EXPECT_TRUE(WaitLinksGone());
}

}  // namespace
