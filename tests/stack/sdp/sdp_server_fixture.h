// The SDP server on a real L2CAP channel: one stack on the fake controller, a hand-driven peer
// that opens a channel to PSM 1, sends request PDUs octet for octet and takes the response PDUs
// apart again, and helpers that fill the stack's database directly.
#pragma once

#include <functional>
#include <initializer_list>
#include <vector>

#include "stack/sdp/sdp.h"
#include "stack/sdp/sdp_data_element.h"
#include "stack/stack_instance.h"
#include "tests/stack/l2cap/l2cap_peer_fixture.h"

inline constexpr u16 kSdpPeerCid = 0x0040;
inline constexpr u16 kSdpTid = 0x1234;

// Big-endian 16-bit fields, one after the other.
inline Packet Be(std::initializer_list<u16> fields) {
  Packet p(fields.size() * 2);
  std::size_t at = 0;
  for (u16 f : fields) {
    p[at++] = static_cast<u8>(f >> 8);
    p[at++] = static_cast<u8>(f & 0xFF);
  }
  return p;
}

inline u16 ReadBE16(const u8* p) { return static_cast<u16>(p[0] << 8 | p[1]); }

inline Packet Be32(u32 value) { return Be({static_cast<u16>(value >> 16), static_cast<u16>(value)}); }

// A PDU: ID, transaction ID, parameter length (of `parameters`), parameters.
inline Packet SdpPdu(u8 pduId, const Packet& parameters, u16 transactionId = kSdpTid) {
  return Cat({Packet{pduId}, Be({transactionId, static_cast<u16>(parameters.size())}), parameters});
}

// A sequence with a 1-octet length around `content`.
inline Packet Des(const Packet& content) { return Joined({kSdpDES8, static_cast<u8>(content.size())}, content); }
inline Packet Uuid16(u16 uuid) { return Cat({Packet{kSdpUUID16}, Be({uuid})}); }
inline Packet IdRange(u16 low, u16 high) { return Cat({Packet{kSdpUint32}, Be({low, high})}); }
inline Packet Id(u16 id) { return Cat({Packet{kSdpUint16}, Be({id})}); }
inline const Packet kNoContinuation{0x00};
inline const Packet kAllAttributes = Des(IdRange(0x0000, 0xFFFF));

inline Packet ErrorPdu(u16 code, u16 transactionId = kSdpTid) { return SdpPdu(kSdpErrorResponse, Be({code}), transactionId); }

// What the peer gathered from attribute responses answered in parts.
struct Gathered {
  Packet list;                  // the list octets of every part, joined
  std::vector<u16> byteCounts;  // of each part
  Packet lastState;             // the last non-empty continuation state, its length octet first
  bool finished = false;        // a part with an empty state came
};

// An attribute request with the given continuation state (its length octet first).
using RequestWithState = std::function<Packet(const Packet& continuation)>;

class SdpServerTest : public L2capPeerTest {
 protected:
  void SetUp() override {
    L2capPeerTest::SetUp();
    lcid = OpenSdpChannel(kLink1, kSdpPeerCid);
  }

  // The peer opens a channel from `scid` to PSM 1; `options` go into its configuration request.
  u16 OpenSdpChannel(u16 handle, u16 scid, const Packet& options = {}) {
    SendSignal(handle, kL2ConnectionRequest, 0x21, Le({kSdpPsm, scid}));
    const std::vector<Signal> s = TakeSignals(handle);
    if (s.size() != 2 || s[0].code != kL2ConnectionResponse || s[1].code != kL2ConfigurationRequest) {
      ADD_FAILURE() << "PSM 1 did not take the channel; " << ::testing::PrintToString(s);
      return 0;
    }
    const u16 opened = ReadLE16(&s[0].data[0]);
    Configure(handle, StackRequest{opened, s[1].identifier}, scid, options);
    return opened;
  }

  // Sends `pdu` on the channel and returns every PDU the stack answered with.
  std::vector<Packet> Exchange(const Packet& pdu) { return ExchangeOn(lcid, kSdpPeerCid, pdu); }
  // The same on another channel: the stack's `onLcid`, the peer's `peerCid`.
  std::vector<Packet> ExchangeOn(u16 onLcid, u16 peerCid, const Packet& pdu) {
    SendFrame(kLink1, onLcid, pdu);
    return TakeResponses(peerCid);
  }

  // Sends `request` with `continuation` on a channel and follows the continuation states the
  // answers carry, up to `maximumParts` answers. Each answer must be one attribute response to
  // the request that fits the channel.
  Gathered FollowContinuation(u16 onLcid, u16 peerCid, const RequestWithState& request,
                              const Packet& continuation = Packet{0x00}, int maximumParts = 1000) {
    Gathered gathered;
    const u16 payload = InStack([&] { return L2GetPayloadSize(onLcid); });
    Packet state = continuation;
    for (int part = 0; part < maximumParts && !gathered.finished; ++part) {
      const Packet pdu = request(state);
      const std::vector<Packet> answer = ExchangeOn(onLcid, peerCid, pdu);
      if (answer.size() != 1 || answer[0].size() < kSdpPduHeaderLength + 3 || answer[0][0] != pdu[0] + 1) {
        ADD_FAILURE() << "no attribute response to " << Hex(pdu) << ": " << ::testing::PrintToString(answer);
        break;
      }
      const Packet& r = answer[0];
      EXPECT_LE(r.size(), payload);
      EXPECT_EQ(ReadBE16(&r[1]), ReadBE16(&pdu[1])) << "transaction ID";
      const std::size_t count = ReadBE16(&r[5]);
      const std::size_t stateAt = kSdpPduHeaderLength + 2 + count;
      if (ReadBE16(&r[3]) + std::size_t{kSdpPduHeaderLength} != r.size() || stateAt >= r.size() ||
          stateAt + 1 + r[stateAt] != r.size()) {
        ADD_FAILURE() << "a miscounted attribute response " << Hex(r);
        break;
      }
      gathered.byteCounts.push_back(static_cast<u16>(count));
      gathered.list = Cat({gathered.list, Packet(r.begin() + kSdpPduHeaderLength + 2, r.begin() + stateAt)});
      state = Packet(r.begin() + stateAt, r.end());
      gathered.finished = state[0] == 0;
      if (!gathered.finished) gathered.lastState = state;
    }
    return gathered;
  }
  // The answer to `pdu` alone, as FollowContinuation takes it.
  Gathered FirstPart(u16 onLcid, u16 peerCid, const Packet& pdu) {
    return FollowContinuation(onLcid, peerCid, [&](const Packet&) { return pdu; }, Packet{0x00}, 1);
  }

  // Channels whose attribute list the server is answering in parts.
  std::size_t PendingTransactions() {
    return InStack([] {
      std::size_t n = 0;
      for (const TSdpPendingList& pending : Sdp().pending) n += pending.octets != nullptr ? 1 : 0;
      return n;
    });
  }

  // The PDUs the stack sent, each joined from its ACL packets; all must go to `peerCid`.
  std::vector<Packet> TakeResponses(u16 peerCid) {
    std::vector<Packet> frames;
    for (const AclOut& p : TakeDataPackets(kLink1)) {
      if (p.start) {
        frames.push_back(p.data);
      } else if (!frames.empty()) {
        frames.back() = Cat({frames.back(), p.data});
      } else {
        ADD_FAILURE() << "a continuation packet starts no frame";
      }
    }
    std::vector<Packet> pdus;
    for (const Packet& f : frames) {
      EXPECT_GE(f.size(), 4u);
      if (f.size() < 4) continue;
      EXPECT_EQ(ReadLE16(&f[2]), peerCid);
      EXPECT_EQ(ReadLE16(&f[0]) + 4u, f.size()) << "frame length";
      pdus.emplace_back(f.begin() + 4, f.end());
    }
    return pdus;
  }

  // ---- the database ----

  // A visible serial-port-like record on RFCOMM `channel`: class list, protocol list, name.
  u32 AddSerialPortRecord(u8 channel, bool visible = true) {
    return InStack([&] {
      const u32 handle = SdAddSR();
      AddElement(handle, 0x0001, Des(Uuid16(0x1101)));
      AddElement(handle, 0x0004, Des(Cat({Des(Uuid16(0x0100)), Des(Cat({Uuid16(0x0003), Packet{kSdpUint8, channel}}))})));
      AddElement(handle, 0x0100, Packet{kSdpText8, 3, 'C', 'O', 'M'});
      if (visible) {
        EXPECT_TRUE(SdSetValid(handle));
      }
      return handle;
    });
  }
  static void AddElement(u32 handle, u16 id, const Packet& element) {
    EXPECT_TRUE(SdAddAttribute(handle, id, element.data(), static_cast<u32>(element.size())));
  }

  u16 lcid = 0;
};
