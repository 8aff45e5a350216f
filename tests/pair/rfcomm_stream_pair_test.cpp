// RFCOMM between two stacks on the in-memory controller pair: A opens a data link to the server
// channel B registered, both send a long stream at the same time under credit flow while B's
// reader is slow, and each side receives exactly the octets sent, in order; closing from A
// ends the link on both sides and leaves no multiplexer behind.
#include <algorithm>
#include <vector>

#include <gtest/gtest.h>

#include "stack/rfcomm/rfcomm.h"
#include "stack/rfcomm/rfcomm_records.h"
#include "stack/stack_instance.h"
#include "tests/support/controller_pair.h"
#include "tests/stack/rfcomm/rfcomm_user.h"

namespace {

constexpr u8 kServerChannel = 1;
constexpr u8 kPortA = 3;
constexpr u8 kPortB = 4;
constexpr u8 kPageScanRepetitionR1 = 0x01;

// The octet at `position` of a side's stream: it changes with the position, so a lost,
// doubled or reordered frame shows.
u8 StreamOctet(std::size_t position, u8 seed) {
  return static_cast<u8>((position * 131 + position / 251 + seed) & 0xFF);
}

class RfcommStreamPair : public ControllerPairTest {
 protected:
  void SetUp() override {
    ControllerPairTest::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_TRUE(pair.b.Enter([&] { return RfRegisterResponder(kPortB, kPsmRfcomm, kServerChannel, &userB.callbacks); }));
  }

  void Connect() {
    const BD_ADDR to = pair.AddressOf(kSideB);
    linkA = pair.a.Enter([&] {
      return RfCreateCon(kPortA, &to, kPsmRfcomm, kServerChannel, 0, kPageScanRepetitionR1, 0, 1, false, false,
                         &userA.callbacks);
    });
    ASSERT_NE(linkA, nullptr);
    ASSERT_TRUE(pair.Run());
    ASSERT_EQ(userA.established.size(), 1u);
    ASSERT_EQ(userB.established.size(), 1u);
    EXPECT_EQ(userA.established[0].link, linkA);
    linkB = userB.established[0].link;
  }

  // Writes the next frames of the side's stream while the stack takes them.
  void WriteSome(FakeHost& host, _TDLCI* link, std::size_t* sent, std::size_t total, u8 seed) {
    host.Enter([&] {
      const u16 size = RfGetOptimumWriteSize(link);
      while (*sent < total) {
        const u16 n = static_cast<u16>(std::min<std::size_t>(size, total - *sent));
        TStackBuffer* buffer = TlAllocBuf(kStartRfcommFrame + n + 1u, kStartRfcommFrame, n);
        for (u16 i = 0; i < n; ++i) TlBufData(buffer)[i] = StreamOctet(*sent + i, seed);
        if (!RfSendData(link, buffer)) {
          TlFreeBuf(buffer);
          return;
        }
        *sent += n;
      }
    });
  }

  static void ExpectStream(const std::vector<u8>& received, std::size_t total, u8 seed) {
    ASSERT_EQ(received.size(), total);
    for (std::size_t i = 0; i < total; ++i) {
      ASSERT_EQ(received[i], StreamOctet(i, seed)) << "at octet " << i;
    }
  }

  bool MuxExists(FakeHost& host) {
    return host.Enter([] { return Rf().SMAnchor.First() != nullptr; });
  }

  RfcommUser userA{pair.a.instance};
  RfcommUser userB{pair.b.instance};
  _TDLCI* linkA = nullptr;
  _TDLCI* linkB = nullptr;
};

TEST_F(RfcommStreamPair, StreamsBothWaysWithASlowReaderArriveExactly) {
  Connect();
  ASSERT_NE(linkB, nullptr);
  constexpr std::size_t kTotal = 300 * 1000;
  constexpr int kFramesReadPerRound = 2;
  userB.holdFrames = true;  // B reads a couple of frames between rounds: the slow reader
  std::size_t sentA = 0, sentB = 0;
  int heldBack = 0;  // rounds in which A had data but no credit
  for (int round = 0; round < 200000; ++round) {
    WriteSome(pair.a, linkA, &sentA, kTotal, 0x11);
    WriteSome(pair.b, linkB, &sentB, kTotal, 0x5A);
    ASSERT_TRUE(pair.Run());
    if (sentA < kTotal && pair.a.Enter([&] { return linkA->txCredits == 0; })) ++heldBack;
    pair.b.Enter([&] { userB.Consume(kPortB, kFramesReadPerRound); });
    ASSERT_TRUE(pair.Run());
    if (userB.received[kPortB].size() == kTotal && userA.received[kPortA].size() == kTotal) break;
  }
  EXPECT_EQ(sentA, kTotal);
  EXPECT_EQ(sentB, kTotal);
  EXPECT_GT(heldBack, 0) << "the slow reader never held the sender back";
  ExpectStream(userB.received[kPortB], kTotal, 0x11);
  ExpectStream(userA.received[kPortA], kTotal, 0x5A);
  // Neither side ever has more than its window outstanding.
  pair.b.Enter([&] { EXPECT_LE(linkB->rxCreditsOut, linkB->rxWindow); });

  // Closing from A reaches B, and both multiplexers go.
  pair.b.Enter([&] { userB.Consume(kPortB, 1000); });
  ASSERT_TRUE(pair.a.Enter([&] { return RfCloseCon(linkA); }));
  ASSERT_TRUE(pair.Run());
  EXPECT_EQ(userA.closed, (std::vector<RfcommUser::Ended>{{kPortA, kRfReasonLocalDisc}}));
  EXPECT_EQ(userB.closed, (std::vector<RfcommUser::Ended>{{kPortB, kRfReasonRemoteDisc}}));
  EXPECT_FALSE(MuxExists(pair.a));
  EXPECT_FALSE(MuxExists(pair.b));
}

TEST_F(RfcommStreamPair, ConnectingToAnUnregisteredChannelFails) {
  const BD_ADDR to = pair.AddressOf(kSideB);
  ASSERT_NE(pair.a.Enter([&] {
    return RfCreateCon(kPortA, &to, kPsmRfcomm, 2, 0, kPageScanRepetitionR1, 0, 1, false, false, &userA.callbacks);
  }),
            nullptr);
  ASSERT_TRUE(pair.Run());
  EXPECT_EQ(userA.failed, (std::vector<RfcommUser::Ended>{{kPortA, kRfReasonRefused}}));
  EXPECT_FALSE(MuxExists(pair.a));
  EXPECT_FALSE(MuxExists(pair.b));
}

}  // namespace
