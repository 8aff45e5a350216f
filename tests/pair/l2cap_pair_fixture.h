// Two started stacks on the in-memory controller pair, each with an L2capRecorder registered
// on one PSM, and helpers to open channels and read what the stacks said to each other.
#pragma once

#include <algorithm>
#include <cstring>
#include <ostream>
#include <vector>

#include <gtest/gtest.h>

#include "stack/core/byte_reader.h"
#include "stack/hci/acl_links.h"
#include "stack/hci/hci_constants.h"
#include "stack/core/timer_list.h"
#include "stack/l2cap/l2cap.h"
#include "stack/stack_instance.h"
#include "tests/support/controller_pair.h"
#include "tests/support/l2cap_recorder.h"

inline constexpr u16 kPsm = 0x1001;
inline constexpr u16 kOtherPsm = 0x1003;
inline constexpr u8 kPageScanRepetitionR1 = 0x01;

inline bool SameAddress(const BD_ADDR& x, const BD_ADDR& y) { return std::memcmp(x.octet, y.octet, 6) == 0; }

// A Connection Response a stack sent: its result and status.
struct ConnectionAnswer {
  u16 result;
  u16 status;
  bool operator==(const ConnectionAnswer& o) const { return result == o.result && status == o.status; }
};

inline void PrintTo(const ConnectionAnswer& a, std::ostream* os) {
  *os << "{result " << a.result << ", status " << a.status << "}";
}

// The Connection Responses in the ACL packets a stack wrote (Counters::aclSent), in order.
// Signalling frames fit one packet, so only first fragments on the signalling channel count.
inline std::vector<ConnectionAnswer> ConnectionAnswersSent(const ControllerPair::Counters& counters) {
  constexpr u16 kBoundaryFlags = 0x3000;
  constexpr u16 kStartFlags = 0x2000;
  constexpr u8 kResponseLength = 8;
  std::vector<ConnectionAnswer> answers;
  for (const Packet& packet : counters.aclSent) {
    TByteReader acl(packet.data(), packet.size());
    acl.U8();  // indicator
    const u16 handleAndFlags = acl.U16();
    acl.U16();  // data length
    const u16 frameLength = acl.U16();
    const u16 cid = acl.U16();
    if (!acl.ok || (handleAndFlags & kBoundaryFlags) != kStartFlags || cid != kL2SignallingChannel) continue;
    TByteReader frame(acl.pos, std::min<std::size_t>(frameLength, acl.Remaining()));
    while (frame.Remaining() >= 4) {
      const u8 code = frame.U8();
      frame.U8();  // identifier
      const u16 length = frame.U16();
      const u8* data = frame.Octets(length);
      if (!frame.ok) break;
      if (code != kL2ConnectionResponse || length != kResponseLength) continue;
      TByteReader response(data, length);
      response.U16();  // destination channel
      response.U16();  // source channel
      const u16 result = response.U16();
      const u16 status = response.U16();
      answers.push_back({result, status});
    }
  }
  return answers;
}

// A channel record of a stack, as the test sees it.
struct ChannelView {
  u16 lcid;
  u16 psm;
  int state;
  bool outgoing;
};

class L2capPairTest : public ControllerPairTest {
 protected:
  void Configure() override {
    for (int side : {kSideA, kSideB}) {
      pair.SettingsOf(side).keepEventLog = true;
      pair.SettingsOf(side).keepAclLog = true;
    }
  }
  void SetUp() override {
    ControllerPairTest::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_TRUE(pair.a.Enter([&] { return userA.Register(kPsm); }));
    ASSERT_TRUE(pair.b.Enter([&] { return userB.Register(kPsm); }));
  }

  const BD_ADDR& AddressA() const { return pair.AddressOf(kSideA); }
  const BD_ADDR& AddressB() const { return pair.AddressOf(kSideB); }
  L2capRecorder& User(int side) { return side == kSideA ? userA : userB; }

  // A asks for a channel to B's `psm` and both stacks run until they are quiet.
  void ConnectFromA(u16 psm = kPsm, bool authentication = false, bool encryption = false) {
    const BD_ADDR to = AddressB();
    pair.a.Enter([&] {
      L2CA_ConnectReq(psm, &to, 0, kPageScanRepetitionR1, 0, 0, 1, authentication, encryption, false);
    });
    ASSERT_TRUE(pair.Run());
  }
  // A's channel to B and B's channel from A, both open; fails the test otherwise.
  void OpenChannel(u16* lcidA, u16* lcidB, u16 psm = kPsm) {
    const std::size_t before = userA.established.size();
    ConnectFromA(psm);
    ASSERT_EQ(userA.established.size(), before + 1);
    ASSERT_EQ(userB.established.size(), before + 1);
    *lcidA = userA.LastChannel();
    *lcidB = userB.LastChannel();
  }
  void Close(int side, u16 lcid) {
    pair.Host(side).Enter([&] { L2CA_DisconnectReq(lcid); });
    ASSERT_TRUE(pair.Run());
  }

  // Writes `payload` on the channel; true when the stack took it. A refused buffer is freed.
  bool Write(int side, u16 lcid, const std::vector<u8>& payload) {
    return pair.Host(side).Enter([&] {
      TStackBuffer* buffer = PayloadBuffer(payload);
      if (L2CA_WriteData(lcid, buffer)) return true;
      TlFreeBuf(buffer);
      return false;
    });
  }
  // A payload from each side arrives whole on the other: the channel works.
  void ExpectDataFlows(u16 lcidA, u16 lcidB) {
    const std::vector<u8> toB = Pattern(100, 0x11), toA = Pattern(90, 0x22);
    ASSERT_TRUE(Write(kSideA, lcidA, toB));
    ASSERT_TRUE(Write(kSideB, lcidB, toA));
    ASSERT_TRUE(pair.Run());
    ASSERT_FALSE(userB.payloads[lcidB].empty());
    EXPECT_EQ(userB.payloads[lcidB].back(), toB);
    ASSERT_FALSE(userA.payloads[lcidA].empty());
    EXPECT_EQ(userA.payloads[lcidA].back(), toA);
  }

  std::vector<ChannelView> Channels(int side) {
    return pair.Host(side).Enter([] {
      std::vector<ChannelView> channels;
      for (const TUsedCIDs* c = FirstCID(); c != nullptr; c = NextCID(c)) {
        channels.push_back({c->lcid, c->psm, c->state, c->outgoing});
      }
      return channels;
    });
  }
  // The state of the side's only channel; -1 when it has none or several.
  int OnlyChannelState(int side) {
    const std::vector<ChannelView> channels = Channels(side);
    return channels.size() == 1 ? channels[0].state : -1;
  }
  // The link record `side` holds for the other side, copied; state 0 when it has none.
  TLinks LinkRecord(int side) {
    const BD_ADDR peer = pair.AddressOf(1 - side);
    return pair.Host(side).Enter([&] {
      const TLinks* link = BD_ADDR2OpenLink(&peer);
      return link != nullptr ? *link : TLinks{};
    });
  }
  // The side's live allocations less the timer elements its stack keeps for reuse: what the
  // stack holds for records, buffers and running timers. (The spare elements stay at the most
  // timers that ever ran at once.)
  std::size_t HeldAllocations(int side) {
    FakeHost& host = pair.Host(side);
    return host.Enter([&] {
      std::size_t spare = 0;
      for (const TTimerHandleStruct* t = Timers().th_free_list; t != nullptr; t = t->next) ++spare;
      return host.LiveAllocations() - spare;
    });
  }
  int LastError(int side) {
    return pair.Host(side).Enter([] { return MiGetLastError(); });
  }
  int CommandsSent(int side, u16 opcode) {
    const auto& commands = pair.CountersOf(side).commands;
    const auto found = commands.find(opcode);
    return found == commands.end() ? 0 : found->second;
  }
  int EventsTaken(int side, u8 code) {
    int count = 0;
    for (const Packet& e : pair.CountersOf(side).events) count += e[1] == code ? 1 : 0;
    return count;
  }

  L2capRecorder userA{pair.a.instance};
  L2capRecorder userB{pair.b.instance};
};
