// One stack with RFCOMM and a fake peer at the L2CAP level: the peer opens (or accepts) the
// RFCOMM channel on PSM 3, writes RFCOMM frames byte for byte and reads back the frames the
// stack wrote. The stack's RFCOMM user is an RfcommUser that registered server channel 1.
#pragma once

#include <vector>

#include "stack/rfcomm/rfcomm.h"
#include "stack/rfcomm/rfcomm_frame.h"
#include "stack/rfcomm/rfcomm_records.h"
#include "tests/stack/l2cap/l2cap_peer_fixture.h"
#include "tests/stack/rfcomm/rfcomm_user.h"

inline constexpr u16 kPeerCid = 0x0070;
inline constexpr u8 kChannel = 1;
inline constexpr u8 kPort = 5;
inline constexpr u8 kDlci = kChannel << 1;  // the peer, initiator of the multiplexer, reaches channel 1
// Control octets with P/F set.
inline constexpr u8 kSabmP = kFrameSABM | kRfControlPF;
inline constexpr u8 kUaF = kFrameUA | kRfControlPF;
inline constexpr u8 kDmF = kFrameDM | kRfControlPF;
inline constexpr u8 kDiscP = kFrameDISC | kRfControlPF;
inline constexpr int kNoCredit = -1;

// Frames in the order expected.
template <class... P>
std::vector<Packet> Frames(const P&... frames) {
  return std::vector<Packet>{Packet(frames)...};
}
inline std::vector<RfcommUser::Ended> Ends(std::initializer_list<RfcommUser::Ended> ends) { return ends; }

// A frame as the peer writes it: `control` is the type with P/F as wanted.
inline Packet RfFrame(u8 dlci, u8 cr, u8 control, const Packet& info = {}, int credits = kNoCredit) {
  // Built at its final size (see Joined).
  const bool longLength = info.size() > 127;
  const std::size_t header = 3 + (longLength ? 1 : 0) + (credits != kNoCredit ? 1 : 0);
  Packet f(header + info.size() + 1);
  f[0] = static_cast<u8>(dlci << 2 | cr << 1 | 1);
  f[1] = control;
  if (!longLength) {
    f[2] = static_cast<u8>(info.size() << 1 | 1);
  } else {
    f[2] = static_cast<u8>((info.size() & 0x7F) << 1);
    f[3] = static_cast<u8>(info.size() >> 7);
  }
  if (credits != kNoCredit) f[header - 1] = static_cast<u8>(credits);
  std::copy(info.begin(), info.end(), f.begin() + static_cast<std::ptrdiff_t>(header));
  const bool uih = (control & ~kRfControlPF) == kFrameUIH;
  f.back() = CalcFCS(f.data(), uih ? 2 : 3);
  return f;
}
// A multiplexer command's information field: type (C/R set for a command), length, values.
inline Packet MuxCommand(u8 type, bool command, const Packet& values) {
  return Cat({Packet{static_cast<u8>(type | (command ? 0x02 : 0)), static_cast<u8>(values.size() << 1 | 1)}, values});
}
// PN values: DLCI, CL, priority, T1, N1, N2, K.
inline Packet PnValues(u8 dlci, u8 cl, u8 priority, u16 n1, u8 k) {
  return Packet{dlci, static_cast<u8>(cl << 4), priority, 0, static_cast<u8>(n1 & 0xFF), static_cast<u8>(n1 >> 8), 0, k};
}
// A command on DLCI 0 from the peer (initiator: C/R 1) and the stack's answer (C/R 0).
inline Packet PeerUih0(const Packet& info) { return RfFrame(0, 1, kFrameUIH, info); }
inline Packet StackUih0(const Packet& info) { return RfFrame(0, 0, kFrameUIH, info); }

class RfcommPeerTest : public L2capPeerTest {
 protected:
  void SetUp() override {
    L2capPeerTest::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_TRUE(InStack([&] { return RfRegisterResponder(kPort, kPsmRfcomm, kChannel, &rf.callbacks); }));
  }

  // The peer opens an L2CAP channel to PSM 3 from `scid`; `options` go in its configuration.
  u16 PeerOpensChannel(u16 handle = kLink1, u16 scid = kPeerCid, const Packet& options = {}) {
    SendSignal(handle, kL2ConnectionRequest, 0x21, Le({kPsmRfcomm, scid}));
    const std::vector<Signal> s = TakeSignals(handle);
    if (s.size() != 2 || s[0].code != kL2ConnectionResponse || s[1].code != kL2ConfigurationRequest) {
      ADD_FAILURE() << "the RFCOMM channel was not accepted; " << ::testing::PrintToString(s);
      return 0;
    }
    const StackRequest config{ReadLE16(&s[0].data[0]), s[1].identifier};
    Configure(handle, config, scid, options);
    return config.lcid;
  }

  void Send(const Packet& frame, u16 handle = kLink1, u16 lcid = 0) { SendFrame(handle, lcid != 0 ? lcid : lcid_, frame); }

  // The RFCOMM frames the stack wrote on `handle` since the last call, each a whole L2CAP payload.
  std::vector<Packet> Take(u16 handle = kLink1) {
    std::vector<Packet> frames;
    Packet current;
    std::size_t wanted = 0;
    for (const AclOut& p : TakeDataPackets(handle)) {
      if (p.start) {
        wanted = ReadLE16(&p.data[0]) + 4u;
        current = p.data;
      } else {
        current.insert(current.end(), p.data.begin(), p.data.end());
      }
      if (current.size() == wanted) frames.emplace_back(current.begin() + 4, current.end());
    }
    return frames;
  }

  // The peer opens the channel and the multiplexer (SABM/UA on DLCI 0).
  void OpenMux(const Packet& options = {}) {
    lcid_ = PeerOpensChannel(kLink1, kPeerCid, options);
    Send(RfFrame(0, 1, kSabmP));
    ASSERT_EQ(Take(), Frames(RfFrame(0, 1, kUaF)));
  }

  // The peer negotiates and opens `dlci` with credit flow and `k` initial credits; the stack
  // answers and its user hears of the link. Returns the stack's record.
  _TDLCI* OpenLink(u8 dlci = kDlci, u16 n1 = 127, u8 k = 7) {
    Send(PeerUih0(MuxCommand(0x81, true, PnValues(dlci, 0xF, 7, n1, k))));
    const std::vector<Packet> pn = Take();
    EXPECT_EQ(pn.size(), 1u);
    Send(RfFrame(dlci, 1, kSabmP));
    const std::vector<Packet> opened = Take();
    EXPECT_EQ(opened.size(), 2u);
    if (opened.size() != 2) return nullptr;
    EXPECT_EQ(opened[0], RfFrame(dlci, 1, kUaF));
    // The stack's modem status follows; the peer acknowledges it.
    EXPECT_EQ(opened[1], StackUih0(MuxCommand(0xE1, true, {static_cast<u8>(dlci << 2 | 3), 0x01})));
    Send(PeerUih0(MuxCommand(0xE1, false, {static_cast<u8>(dlci << 2 | 3), 0x01})));
    EXPECT_TRUE(Take().empty());
    return rf.links.count(kPort) != 0 ? rf.links[kPort] : nullptr;
  }

  // Data on a credit-flow link from the peer (C/R 1), with `credits` granted (or none).
  Packet PeerData(u8 dlci, const Packet& data, int credits = kNoCredit) {
    return RfFrame(dlci, 1, credits == kNoCredit ? kFrameUIH : (kFrameUIH | kRfControlPF), data, credits);
  }

  // Writes `data` on the link as the user does; true when the stack took it.
  bool Write(_TDLCI* link, const Packet& data) {
    const bool taken = InStack([&] {
      TStackBuffer* buffer = TlAllocBuf(kStartRfcommFrame + static_cast<unsigned>(data.size()) + 1, kStartRfcommFrame,
                                        static_cast<unsigned>(data.size()));
      std::copy(data.begin(), data.end(), TlBufData(buffer));
      if (RfSendData(link, buffer)) return true;
      TlFreeBuf(buffer);
      return false;
    });
    Pump();
    return taken;
  }

  // A copy of the stack's record, read inside the stack.
  _TDLCI Record(_TDLCI* link) {
    return InStack([&] { return *link; });
  }
  bool MuxExists() {
    return InStack([&] { return CID2RFCOMMHandle(lcid_) != nullptr; });
  }

  RfcommUser rf{host.instance};
  u16 lcid_ = 0;
};
